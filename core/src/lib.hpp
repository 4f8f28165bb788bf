// The core API: what the Python binding calls once its arguments are bound
// and the interpreter lock is released.
//
// Each operation runs one compilation (or check) on a resolver of its own:
// it pushes the entry on the resolving stack, runs the compile driver, pops
// and checks the stack, and collects the dependency list. The check
// operations are also the gate the lint functions pass before linting.
// Template errors come back as `CompileError`, one located in another module
// than the entry marked `outside_entry`; an internal fault is thrown and
// left to the caller's boundary, which reports it as an internal error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "driver.hpp"
#include "error.hpp"
#include "resolver.hpp"
#include "source_loader.hpp"
#include "value.hpp"

namespace zuv {

// How a `base_dir` arrives: as the caller wrote it, or already canonical
// (absolute, every link resolved), which spares canonicalising it again.
enum class BaseDirForm : bool { AsGiven, Canonical };

// A compilation from a source text: the entry is `<source>`, its imports
// resolve against `base_dir`. `warnings` collects what the call reports;
// on success it is moved into the output.
Result<CompileOutput> compile_source(std::string_view source, std::string_view base_dir,
                                     const ValueObject& vars, const CompileOptions& options,
                                     Warnings& warnings,
                                     BaseDirForm form = BaseDirForm::AsGiven);

// As `compile_source`, taking the texts over instead of copying them: a big
// source is then held once, not twice, during the run.
Result<CompileOutput> compile_owned_source(std::string source, std::string base_dir,
                                           const ValueObject& vars, const CompileOptions& options,
                                           Warnings& warnings,
                                           BaseDirForm form = BaseDirForm::AsGiven);

// A compilation of the entry file at `path`.
Result<CompileOutput> compile_path(std::string_view path, const ValueObject& vars,
                                   const CompileOptions& options, Warnings& warnings);

// A compilation of the module under `key` on the caller's resolver (the
// virtual compilation: the key exactly as the caller wrote it). The modules
// it caches there view `vars` in place: it must outlive the resolver.
Result<CompiledDocument> compile_key(Resolver& resolver, std::string_view key,
                                     const ValueObject& vars, const CompileOptions& options,
                                     Warnings& warnings);

// The resolver's cache keys in loading order, without `entry_key`: the
// dependency list of a compilation whose entry that was.
std::vector<ModuleKey> dependency_keys(const Resolver& resolver, std::string_view entry_key);

// The check gates: the compilation without a source map. As for
// `compile_key`, `vars` must outlive the resolver.
Result<OutputBody> check_source(Resolver& resolver, std::string_view source,
                                std::string base_dir, const ValueObject& vars,
                                Warnings& warnings, BaseDirForm form = BaseDirForm::AsGiven);
Result<OutputBody> check_path(Resolver& resolver, std::string_view path, const ValueObject& vars,
                              Warnings& warnings);
Result<OutputBody> check_key(Resolver& resolver, std::string_view key, const ValueObject& vars,
                             Warnings& warnings);

// The paths a source imports (its `@extends`, its frontmatter imports, its
// top-level imports and re-exports), first occurrence first, as written.
// Loads nothing.
Result<std::vector<std::string>> scan_imports(std::string_view source);

// The canonical compile-result JSON text: keys in byte order at every
// level, compact, warnings escaped for display.
std::string to_canonical_json(const CompileOutput& output);

}  // namespace zuv
