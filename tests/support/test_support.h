#pragma once
// Fixtures shared by the test programs.
#include "scoped_env.h"
#include "temp_dir.h"
