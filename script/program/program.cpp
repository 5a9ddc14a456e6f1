#include "script/program/program.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <ostream>
#include <vector>

#include "script/program/run_context.h"

namespace {

constexpr std::string_view kLoopTestSuffix = "_ifbegin";
// Far beyond any function (a function holds at most 5000 lines); keeps the slot arithmetic
// bounded whatever text a key holds.
constexpr int64_t kMaxKeyLine = 1'000'000;

}  // namespace

// Accepts only the spellings Text() produces, apart from the looser end key, so one record has one
// text. "12" gives code 24 and "12_ifbegin" gives 25; "012", "12x" and "+12" give the unknown key,
// which differs from the empty one.
HangKey HangKey::Parse(std::string_view text) {
  if (text.empty()) return HangKey();
  if (text[0] == '-') {
    // A text whose leading integer is -1 is the end key, whatever follows the digits.
    size_t digits = 1;
    while (digits < text.size() && text[digits] == '0') ++digits;
    // The digit after the 1 decides: "-1", "-01" and "-1abc" are the end key, while "-10" and "-2"
    // name nothing.
    if (digits < text.size() && text[digits] == '1' &&
        (digits + 1 == text.size() || text[digits + 1] < '0' || text[digits + 1] > '9'))
      return End();
    return HangKey(kUnknown);
  }
  size_t digits = 0;
  int64_t line = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    line = line * 10 + (text[digits] - '0');
    // Testing after each digit keeps `line` small enough that neither the next multiplication nor
    // the later doubling can overflow.
    if (line > kMaxKeyLine) return HangKey(kUnknown);
    ++digits;
  }
  // The texts Text() makes: no sign, no leading zero.
  if (digits == 0 || (digits > 1 && text[0] == '0')) return HangKey(kUnknown);
  const std::string_view rest = text.substr(digits);
  if (rest.empty()) return Line(int(line));
  return rest == kLoopTestSuffix ? LoopTest(int(line)) : HangKey(kUnknown);
}

std::string HangKey::Text() const {
  if (m_code == kNone) return {};
  if (m_code == kEnd) return kLeaveKey;
  if (m_code == kUnknown) return "?";
  std::string text = std::to_string(m_code / 2);
  if (m_code & 1) text += kLoopTestSuffix;
  return text;
}

std::ostream& operator<<(std::ostream& os, HangKey key) { return os << key.Text(); }

int32_t ReadIntLiteral(std::string_view text, bool* beyondRange) {
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  // The range is not symmetric: -2147483648 is a 32-bit integer, 2147483648 is not.
  const int64_t limit = negative ? -int64_t(INT32_MIN) : int64_t(INT32_MAX);
  int64_t value = 0;
  bool beyond = false;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
    if (value > limit) {
      value = limit;
      beyond = true;
      break;
    }
  }
  if (beyondRange) *beyondRange = beyond;
  return int32_t(negative ? -value : value);
}

CVarList::~CVarList() {
  for (auto& [name, var] : m_vars)
    if (m_owned.count(var)) delete var;
}

CScriptVar* CVarList::Find(std::string_view name) const {
  auto it = m_vars.find(name);
  return it == m_vars.end() ? nullptr : it->second;
}

bool CVarList::AddOwned(std::unique_ptr<CScriptVar> var) {
  // Ownership passes only once the name is entered; on a taken name the unique_ptr still holds the
  // variable and deletes it on return.
  if (!AddBorrowed(var.get())) return false;
  m_owned.insert(var.release());
  return true;
}

bool CVarList::AddBorrowed(CScriptVar* var) {
  return m_vars.emplace(var->varName, var).second;
}

void CVarList::ForgetVariables(const std::vector<const CScriptVar*>& dying) {
  std::erase_if(m_vars, [&](const auto& entry) {
    // An owned variable stays even when it is listed in `dying`. The binary search needs that list
    // sorted by pointer value.
    return !m_owned.count(entry.second) &&
           std::binary_search(dying.begin(), dying.end(), static_cast<const CScriptVar*>(entry.second));
  });
}

CRunFuncBase::CRunFuncBase(int trunks)
    : outBindings(size_t(trunks)),
      caller(size_t(trunks), nullptr),
      curPos(size_t(trunks)),
      trunkCount(trunks),
      locals(size_t(trunks)),
      params(size_t(trunks)),
      retVar(size_t(trunks), nullptr) {}

CRunFuncBase::~CRunFuncBase() = default;

bool CRunFuncBase::AddOneFuncVar(const CScriptVar& templ, bool isReturn) {
  const std::string name = templ.varName;
  if (trunkCount > 0 && locals[0].count(name)) return false;
  const bool voiceMainLocal = funcName.rfind("voicemain", 0) == 0;
  for (int t = 0; t < trunkCount; ++t) {
    auto var = std::make_unique<CScriptVar>();
    var->SetName(name.c_str());
    var->type = kVarUnset;
    CScriptVar* raw = var.get();
    auto [entry, added] = locals[size_t(t)].insert_or_assign(name, std::move(var));
    // Map nodes don't move, so a view of the key stays valid as further names are added.
    if (t == 0 && added) m_ownNames.push_back(entry->first);
    if (voiceMainLocal && context)
      if (CVarList* globals = context->Globals(t)) globals->AddBorrowed(raw);
    if (isReturn) retVar[t] = raw;
  }
  return true;
}

void CRunFuncBase::AddParam(const std::string& name) {
  for (int t = 0; t < trunkCount; ++t) {
    auto var = std::make_unique<CScriptVar>();
    var->SetName(name.c_str());
    // A repeated name replaces the earlier variable with a fresh one, but is not listed again, so
    // the indexes from OwnIndex don't shift.
    auto [it, added] = params[size_t(t)].insert_or_assign(name, std::move(var));
    if (t == 0 && added) m_ownNames.push_back(it->first);
  }
}

int CRunFuncBase::OwnIndex(std::string_view name) const {
  // A function has a handful of variables: a scan that rejects on length and first letter.
  for (size_t k = 0; k < m_ownNames.size(); ++k) {
    const std::string_view own = m_ownNames[k];
    if (own.size() == name.size() && !name.empty() && own[0] == name[0] &&
        std::char_traits<char>::compare(own.data(), name.data(), name.size()) == 0)
      return int(k);
  }
  return -1;
}

int CRunFuncBase::LoopValueSlot(std::string_view name) const {
  for (size_t k = 0; k < m_loopValueNames.size(); ++k)
    if (m_loopValueNames[k] == name) return int(k);
  return -1;
}

char* FunctionArena::Reserve(size_t bytes, size_t align) {
  // Rounds the offset up to the alignment: 13 used bytes with an alignment of 8 start at 16.
  size_t at = (m_used + align - 1) / align * align;
  if (bytes > kBlockBytes) {
    // Larger than a block: a block of its own, kept before the current one.
    auto own = std::make_unique<char[]>(bytes);
    char* stored = own.get();
    // The current block must stay last, because m_used counts bytes in m_blocks.back(). With no
    // block yet, m_used still reads as full, so the next small request opens a new block instead
    // of writing into this one.
    m_blocks.insert(m_blocks.empty() ? m_blocks.end() : m_blocks.end() - 1, std::move(own));
    return stored;
  }
  if (at + bytes > kBlockBytes) {
    m_blocks.emplace_back(new char[kBlockBytes]);
    at = 0;
  }
  m_used = at + bytes;
  return m_blocks.back().get() + at;
}

const char* FunctionArena::Store(std::string_view text) {
  char* at = Reserve(text.size() + 1, 1);
  std::memcpy(at, text.data(), text.size());
  at[text.size()] = '\0';
  return at;
}

CScriptVar* CRunFuncBase::GetOneTrunkVar(int t, const std::string& name) const {
  if (t < 0 || t >= trunkCount) return nullptr;
  if (auto it = locals[t].find(name); it != locals[t].end()) return it->second.get();
  if (auto it = params[t].find(name); it != params[t].end()) return it->second.get();
  CVarList* globals = context ? context->Globals(t) : nullptr;
  return globals ? globals->Find(name) : nullptr;
}

// ---- the record table ----

HangTable::~HangTable() { clear(); }

void HangTable::clear() {
  m_slots.clear();
  m_count = 0;
}

