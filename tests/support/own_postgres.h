#pragma once
// A PostgreSQL server of one test alone (tests/support/postgres_server.sh), for a test that
// stops and starts its server: doing so to the suite's shared server would fail the others.
// Stopped and removed when the object goes.
#include <cstdlib>
#include <fstream>
#include <string>

#include "temp_dir.h"

namespace xvc::test {

class OwnPostgres {
public:
  OwnPostgres() { m_started = Run("start"); }
  ~OwnPostgres() { Run("stop"); }
  OwnPostgres(const OwnPostgres&) = delete;
  OwnPostgres& operator=(const OwnPostgres&) = delete;

  bool Started() const { return m_started; }
  // "pause" stops the server keeping its data, "resume" starts it again on the same port.
  bool Run(const std::string& action) {
    return std::system(("bash " + m_script + " " + action + " " + m_state.Dir() + " >/dev/null").c_str()) == 0;
  }
  // The first line of a state file: "conn" (the ODBC connection text), "port", "bin".
  std::string State(const std::string& name) const {
    std::ifstream in(m_state.Dir() + "/" + name);
    std::string line;
    std::getline(in, line);
    return line;
  }

private:
  TempDir m_state;
  const std::string m_script = std::string(XVC_SOURCE_DIR) + "/tests/support/postgres_server.sh";
  bool m_started = false;
};

}  // namespace xvc::test
