// The ten module functions: their method table (names, calling convention,
// doc strings with text signatures) and their bodies.
#pragma once

#include <span>

#include "pyref.hpp"

namespace zuv::py {

// In the order the module adds them: compile, compile_file,
// compile_virtual, check, check_file, check_virtual, scan_imports, lint,
// lint_file, lint_virtual.
std::span<PyMethodDef> module_functions();

}  // namespace zuv::py
