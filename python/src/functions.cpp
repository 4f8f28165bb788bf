// The ten module functions. Each is a thin wrapper: bind, convert, check
// the options with the interpreter lock held, release the lock for the core
// run (core_run), take it back, and turn the outcome into a result object or
// a `ZuvError`.

#include "functions.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "allocator.hpp"
#include "binder.hpp"
#include "classes.hpp"
#include "core_run.hpp"
#include "errors.hpp"
#include "lib.hpp"
#include "options.hpp"
#include "outcome.hpp"
#include "resolver.hpp"

namespace zuv::py {
namespace {

// ---- Signatures ---------------------------------------------------------

constexpr Param OPT(const char* name) { return Param{name, false, false, true}; }
// REQ marks a required parameter and OPT an optional one. In the doc strings below, the OPT
// parameters are the ones listed after `*`.
constexpr Param REQ(const char* name) { return Param{name, true, false, false}; }

// Each body reads `bound` by position in its array. Here `bound[0]` is source, `[1]` vars, `[2]`
// base_path, `[3]` source_map and `[4]` sources_content. Reordering an array means changing every
// index in the matching body.
constexpr std::array COMPILE_PARAMS{REQ("source"), OPT("vars"), OPT("base_path"),
                                    OPT("source_map"), OPT("sources_content")};
constexpr std::array COMPILE_FILE_PARAMS{REQ("path"), OPT("vars"), OPT("source_map"),
                                         OPT("sources_content")};
constexpr std::array COMPILE_VIRTUAL_PARAMS{REQ("modules"), REQ("entry"), OPT("vars"),
                                            OPT("source_map"), OPT("sources_content")};
// check() still binds the two source-map names. This lets check_body reject them with a specific
// `invalid_options` message instead of a generic unknown-keyword failure.
constexpr std::array CHECK_PARAMS{REQ("source"), OPT("vars"), OPT("base_path"),
                                  OPT("source_map"), OPT("sources_content")};
constexpr std::array CHECK_FILE_PARAMS{REQ("path"), OPT("vars")};
constexpr std::array CHECK_VIRTUAL_PARAMS{REQ("modules"), REQ("entry"), OPT("vars")};
// The only signature built by hand. Its third flag is set where REQ leaves it clear, matching the
// doc string's positional-only `scan_imports(source, /)`.
constexpr std::array SCAN_PARAMS{Param{"source", true, true, false}};
constexpr std::array LINT_PARAMS{REQ("source"), OPT("vars"), OPT("base_path"), OPT("rules")};
constexpr std::array LINT_FILE_PARAMS{REQ("path"), OPT("vars"), OPT("rules")};
constexpr std::array LINT_VIRTUAL_PARAMS{REQ("modules"), REQ("entry"), OPT("vars"),
                                         OPT("rules")};

// One slot per parameter. Each body value-initialises it with `{}`, so every slot starts null
// before bind_fast fills it.
template <std::size_t N>
using Bound = std::array<PyObject*, N>;

// An option object: None counts as omitted.
PyObject* option(PyObject* object) { return object == Py_None ? nullptr : object; }

// ---- From the bound values to the core's input ------------------------------

// The overrides the core reads; an absent `vars` is an empty map.
class Vars {
public:
    // Empty when `vars` was omitted or None, because option() maps None to null before
    // parse_vars_option runs. run_with_vars also empties it once the core returns.
    std::optional<VarsMap> parsed;
    // The reference it returns is only valid while `parsed` is unchanged. run_with_vars resets
    // `parsed` only after the core call has returned, so the references passed into core calls
    // stay valid for their whole run.
    const ValueObject& get() const noexcept { return parsed ? *parsed : none_; }

private:
    // A default-constructed value that get() hands out when no map was parsed. It stands for the
    // empty map the class comment describes.
    ValueObject none_;
};

// The core run of a body that takes `vars`. The converted values are freed
// at its end, still without the lock: freeing a big `vars` costs about as
// much as building it, and other threads may run meanwhile.
template <class T, class Core>
CallOutcome<T> run_with_vars(Vars& vars, Core&& core) {
    // The lambda captures by reference. The bound objects, converted arguments and `vars` all live
    // in the calling body's frame, which outlasts the run.
    return run_unlocked<T>([&]() -> Result<T> {
        Result<T> result = std::forward<Core>(core)();
        // Placed after the core call returns and inside the lambda, so it runs on success and
        // failure alike. If the core throws, this is skipped and the map is freed later by Vars'
        // own destructor.
        vars.parsed.reset();
        return result;
    });
}

// The size of a set of virtual modules, which tells a large job.
std::size_t total_bytes(const VirtualModules& modules) {
    // Only the texts count, not the keys. For example, modules {"a": 10 bytes, "b": 5 bytes} give
    // 15.
    std::size_t total = 0;
    for (const auto& [key, text] : modules) total += text.size();
    return total;
}

CompileOptions compile_options(const MapOptions& flags) {
    // Only the two map flags come from the call; the first member is always left empty here.
    return CompileOptions{std::nullopt, flags.source_map, flags.sources_content};
}

// What the lock-free stretch reads of a path argument: its UTF-8 text,
// viewed in the `str` that the bound value keeps alive.
PathText path_text(const PathArg& path) { return path.utf8; }

// An omitted base_path stays nullopt. resolve_base_dir, which runs in the unlocked stretch,
// decides what an absent base means.
std::optional<PathText> base_path_text(const std::optional<PathArg>& base_path) {
    if (!base_path) return std::nullopt;
    return path_text(*base_path);
}

// ---- From the outcome to the result object -------------------------------

template <class T, class Build>
PyObject* finish(CallOutcome<T>& outcome, Build&& build) {
    // A null pointer from outcome_to_python means the outcome held an error. The null is returned
    // as-is, the CPython signal for a pending exception.
    T* ok = outcome_to_python(outcome);
    if (ok == nullptr) return nullptr;
    // `build` returns an owning PyRef. release() hands its new reference to the interpreter, and a
    // null PyRef from a failed build passes through as null.
    return std::forward<Build>(build)(std::move(*ok)).release();
}

PyObject* compile_result(CallOutcome<CompileFields>& outcome) {
    return finish(outcome,
                  [](CompileFields&& fields) { return new_compile_result(std::move(fields)); });
}

PyObject* check_result(CallOutcome<Warnings>& outcome) {
    return finish(outcome, [](Warnings warnings) { return new_check_result(std::move(warnings)); });
}

// `warning` comes from the `rules` option parsed with the lock held. It is merged into the report
// here, after the core run, rather than passed to the core.
PyObject* lint_result(CallOutcome<lint::LintResult>& outcome,
                      const std::optional<std::string>& warning) {
    return finish(outcome, [&](lint::LintResult result) {
        json::Value report = result.to_canonical_json();
        // The report must be an object so that insert_lint_warnings can add a member to it. The
        // throw leaves through entry_point's boundary().
        if (!report.is_object()) {
            throw InternalFault("LintResult::to_canonical_json always returns a JSON object");
        }
        // Runs before new_lint_result, so the warning ends up in the same canonical value that the
        // getters, to_dict() and to_json() all read.
        insert_lint_warnings(report, warning);
        return new_lint_result(std::move(report));
    });
}

PyObject* path_list(CallOutcome<std::vector<std::string>>& outcome) {
    return finish(outcome, [](std::vector<std::string> paths) {
        // PyList_New makes a list of the final length with empty slots. PyList_SetItem then steals
        // each new string's reference, so no separate decref is needed.
        PyRef list(PyList_New(static_cast<Py_ssize_t>(paths.size())));
        // Returns the null PyRef, leaving the list-creation error pending.
        if (!list) return list;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            PyObject* text = new_str(paths[i]);
            // Dropping the partly filled list is safe, because a list's deallocation skips the
            // still-empty slots.
            if (text == nullptr) return PyRef();
            PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), text);
        }
        return list;
    });
}

// A compile output as the result keeps it, still without the lock.
Result<CompileFields> fields(Result<CompileOutput> output) {
    // An error passes through unchanged. Only a successful output is converted by compile_fields,
    // still inside the unlocked run.
    if (!output) return std::unexpected(std::move(output.error()));
    return compile_fields(std::move(*output));
}

// ---- Compile and check --------------------------------------------------

PyObject* compile_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Binding, conversion and option checks below all run with the interpreter lock held. `||`
    // stops at the first failure, which leaves its Python error pending for the null return.
    Bound<COMPILE_PARAMS.size()> bound{};
    if (!bind_fast({"compile()", COMPILE_PARAMS}, args, nargs, kwnames, bound)) return nullptr;
    TextArg source;
    std::optional<PathArg> base_path;
    bool source_map = false;
    bool sources_content = false;
    if (!convert_text(bound[0], "source", source) ||
        !convert_optional_path(bound[2], "base_path", base_path) ||
        !convert_flag(bound[3], "source_map", source_map) ||
        !convert_flag(bound[4], "sources_content", sources_content)) {
        return nullptr;
    }
    Vars vars;
    // The size and base-path checks come before vars parsing, so an oversized source or a bad
    // base_path fails before any work is spent converting `vars`.
    if (!check_source_size(source.utf8.size()) || !check_base_path(base_path) ||
        !parse_vars_option(option(bound[1]), vars.parsed)) {
        return nullptr;
    }
    // The doc string says sources_content needs source_map=True. The pair is checked here, with
    // the lock still held, before any core work starts.
    auto map_options = check_source_map_options(source_map, sources_content);
    if (!map_options) return nullptr;
    const CompileOptions options = compile_options(*map_options);
    // Computed while the lock is held. It only views the UTF-8 text that `base_path` keeps alive,
    // and `base_path` outlives the unlocked run.
    const std::optional<PathText> base = base_path_text(base_path);
    auto outcome = run_with_vars<CompileFields>(vars, [&]() -> Result<CompileFields> {
        // The heap is sized from `source.utf8` before `take_text()` is called below. It lives
        // until the lambda returns, so it covers the whole compile.
        LargeJobHeap heap(source.utf8.size());
        // Resolving the base directory is filesystem work, so it happens here, without the lock,
        // rather than during conversion.
        auto base_dir = resolve_base_dir(base);
        if (!base_dir) return std::unexpected(std::move(base_dir.error()));
        Warnings warnings;
        return fields(compile_owned_source(source.take_text(), std::move(*base_dir), vars.get(),
                                           options, warnings, BaseDirForm::Canonical));
    });
    return compile_result(outcome);
}

// Indices differ from compile(): `bound[1]` is vars, `[2]` source_map and `[3]` sources_content.
// There is no source-size check, since the text is read from disk inside the core.
PyObject* compile_file_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Bound<COMPILE_FILE_PARAMS.size()> bound{};
    if (!bind_fast({"compile_file()", COMPILE_FILE_PARAMS}, args, nargs, kwnames, bound)) {
        return nullptr;
    }
    PathArg path;
    bool source_map = false;
    bool sources_content = false;
    if (!convert_path(bound[0], "path", path) ||
        !convert_flag(bound[2], "source_map", source_map) ||
        !convert_flag(bound[3], "sources_content", sources_content)) {
        return nullptr;
    }
    Vars vars;
    if (!parse_vars_option(option(bound[1]), vars.parsed)) return nullptr;
    auto map_options = check_source_map_options(source_map, sources_content);
    if (!map_options) return nullptr;
    const CompileOptions options = compile_options(*map_options);
    const PathText text = path_text(path);
    auto outcome = run_with_vars<CompileFields>(vars, [&]() -> Result<CompileFields> {
        // Turning the path into UTF-8 can fail. That failure becomes the call's error through the
        // same outcome path as a compile error.
        auto utf8 = path_to_utf8(text);
        if (!utf8) return std::unexpected(std::move(utf8.error()));
        // Sized from the file named by the path rather than from any argument text.
        LargeJobHeap heap(file_size_hint(*utf8));
        Warnings warnings;
        return fields(compile_path(*utf8, vars.get(), options, warnings));
    });
    return compile_result(outcome);
}

// `entry` is converted first, then `modules` and `vars` are parsed. Each failure returns null with
// its error pending.
PyObject* compile_virtual_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Bound<COMPILE_VIRTUAL_PARAMS.size()> bound{};
    if (!bind_fast({"compile_virtual()", COMPILE_VIRTUAL_PARAMS}, args, nargs, kwnames, bound)) {
        return nullptr;
    }
    TextArg entry;
    bool source_map = false;
    bool sources_content = false;
    if (!convert_text(bound[1], "entry", entry) ||
        !convert_flag(bound[3], "source_map", source_map) ||
        !convert_flag(bound[4], "sources_content", sources_content)) {
        return nullptr;
    }
    VirtualModules modules;
    Vars vars;
    if (!parse_modules_option(bound[0], modules) ||
        !parse_vars_option(option(bound[2]), vars.parsed)) {
        return nullptr;
    }
    auto map_options = check_source_map_options(source_map, sources_content);
    if (!map_options) return nullptr;
    const CompileOptions options = compile_options(*map_options);
    auto outcome = run_with_vars<CompileFields>(vars, [&]() -> Result<CompileFields> {
        // Computed before `modules` is moved into compile_virtual_output on the next line; reading
        // it afterwards would see a moved-from map.
        LargeJobHeap heap(total_bytes(modules));
        return fields(compile_virtual_output(std::move(modules), entry.utf8, vars.get(), options));
    });
    return compile_result(outcome);
}

PyObject* check_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Bound<CHECK_PARAMS.size()> bound{};
    if (!bind_fast({"check()", CHECK_PARAMS}, args, nargs, kwnames, bound)) return nullptr;
    TextArg source;
    std::optional<PathArg> base_path;
    // Unlike compile(), these are optional<bool>, so "not given" (or None) is kept apart from
    // False. That difference is what the rejection below tests.
    std::optional<bool> source_map;
    std::optional<bool> sources_content;
    if (!convert_text(bound[0], "source", source) ||
        !convert_optional_path(bound[2], "base_path", base_path) ||
        !convert_optional_flag(bound[3], "source_map", source_map) ||
        !convert_optional_flag(bound[4], "sources_content", sources_content)) {
        return nullptr;
    }
    if (!check_source_size(source.utf8.size()) || !check_base_path(base_path)) return nullptr;
    // Given with any value but None, False included: the flags belong to
    // compile() alone.
    if (source_map || sources_content) {
        return raise(invalid_options_error(
            "source maps are not available for check(); use compile() instead"));
    }
    // `vars` is parsed only after the source-map rejection, so a call that passes those flags
    // fails before any `vars` conversion cost.
    Vars vars;
    if (!parse_vars_option(option(bound[1]), vars.parsed)) return nullptr;
    const std::optional<PathText> base = base_path_text(base_path);
    // The core's own success value is dropped. The result is the warnings collected along the way,
    // while any error in `body` becomes the call's error.
    auto outcome = run_with_vars<Warnings>(vars, [&]() -> Result<Warnings> {
        LargeJobHeap heap(source.utf8.size());
        auto base_dir = resolve_base_dir(base);
        if (!base_dir) return std::unexpected(std::move(base_dir.error()));
        // A filesystem resolver is created per call, inside the unlocked stretch, so that it
        // resolves imports against disk.
        Resolver resolver = new_fs_resolver();
        Warnings warnings;
        auto body = check_source(resolver, source.utf8, std::move(*base_dir), vars.get(), warnings,
                                 BaseDirForm::Canonical);
        if (!body) return std::unexpected(std::move(body.error()));
        return warnings;
    });
    return check_result(outcome);
}

PyObject* check_file_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Bound<CHECK_FILE_PARAMS.size()> bound{};
    if (!bind_fast({"check_file()", CHECK_FILE_PARAMS}, args, nargs, kwnames, bound)) {
        return nullptr;
    }
    PathArg path;
    if (!convert_path(bound[0], "path", path)) return nullptr;
    Vars vars;
    if (!parse_vars_option(option(bound[1]), vars.parsed)) return nullptr;
    // The UTF-8 view is taken under the lock; decoding it into a path happens in the lambda,
    // without the lock.
    const PathText text = path_text(path);
    auto outcome = run_with_vars<Warnings>(vars, [&]() -> Result<Warnings> {
        auto utf8 = path_to_utf8(text);
        if (!utf8) return std::unexpected(std::move(utf8.error()));
        LargeJobHeap heap(file_size_hint(*utf8));
        Resolver resolver = new_fs_resolver();
        Warnings warnings;
        auto body = check_path(resolver, *utf8, vars.get(), warnings);
        if (!body) return std::unexpected(std::move(body.error()));
        return warnings;
    });
    return check_result(outcome);
}

PyObject* check_virtual_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Bound<CHECK_VIRTUAL_PARAMS.size()> bound{};
    if (!bind_fast({"check_virtual()", CHECK_VIRTUAL_PARAMS}, args, nargs, kwnames, bound)) {
        return nullptr;
    }
    TextArg entry;
    if (!convert_text(bound[1], "entry", entry)) return nullptr;
    VirtualModules modules;
    Vars vars;
    if (!parse_modules_option(bound[0], modules) ||
        !parse_vars_option(option(bound[2]), vars.parsed)) {
        return nullptr;
    }
    auto outcome = run_with_vars<Warnings>(vars, [&]() -> Result<Warnings> {
        LargeJobHeap heap(total_bytes(modules));
        // `modules` is moved into the resolver after the heap has read its size on the line above.
        // The resolver then serves the imports for check_key.
        Resolver resolver = new_virtual_resolver(std::move(modules));
        Warnings warnings;
        auto body = check_key(resolver, entry.utf8, vars.get(), warnings);
        if (!body) return std::unexpected(std::move(body.error()));
        return warnings;
    });
    return check_result(outcome);
}

// ---- Scan and lint ------------------------------------------------------

PyObject* scan_imports_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Bound<SCAN_PARAMS.size()> bound{};
    if (!bind_fast({"scan_imports()", SCAN_PARAMS}, args, nargs, kwnames, bound)) return nullptr;
    TextArg source;
    if (!convert_text(bound[0], "source", source)) return nullptr;
    if (!check_source_size(source.utf8.size())) return nullptr;
    // No `vars` here, so run_unlocked is called directly instead of run_with_vars.
    auto outcome =
        run_unlocked<std::vector<std::string>>([&] { return scan_imports(source.utf8); });
    return path_list(outcome);
}

PyObject* lint_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Bound<LINT_PARAMS.size()> bound{};
    if (!bind_fast({"lint()", LINT_PARAMS}, args, nargs, kwnames, bound)) return nullptr;
    TextArg source;
    std::optional<PathArg> base_path;
    if (!convert_text(bound[0], "source", source) ||
        !convert_optional_path(bound[2], "base_path", base_path)) {
        return nullptr;
    }
    Vars vars;
    // Parsed with the lock held. `rules.config` goes to the core, and `rules.warning` is carried
    // past the run to lint_result.
    RulesOption rules;
    if (!check_source_size(source.utf8.size()) || !check_base_path(base_path) ||
        !parse_vars_option(option(bound[1]), vars.parsed) ||
        !parse_rules_option(option(bound[3]), rules)) {
        return nullptr;
    }
    const std::optional<PathText> base = base_path_text(base_path);
    auto outcome = run_with_vars<lint::LintResult>(vars, [&]() -> Result<lint::LintResult> {
        LargeJobHeap heap(source.utf8.size());
        auto base_dir = resolve_base_dir(base);
        if (!base_dir) return std::unexpected(std::move(base_dir.error()));
        // Returns the lint result directly, without a warnings collector.
        return lint_source_run(source.utf8, std::move(*base_dir), vars.get(), rules.config);
    });
    return lint_result(outcome, rules.warning);
}

PyObject* lint_file_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Bound<LINT_FILE_PARAMS.size()> bound{};
    if (!bind_fast({"lint_file()", LINT_FILE_PARAMS}, args, nargs, kwnames, bound)) {
        return nullptr;
    }
    PathArg path;
    if (!convert_path(bound[0], "path", path)) return nullptr;
    Vars vars;
    RulesOption rules;
    if (!parse_vars_option(option(bound[1]), vars.parsed) ||
        !parse_rules_option(option(bound[2]), rules)) {
        return nullptr;
    }
    const PathText text = path_text(path);
    auto outcome = run_with_vars<lint::LintResult>(vars, [&]() -> Result<lint::LintResult> {
        auto utf8 = path_to_utf8(text);
        if (!utf8) return std::unexpected(std::move(utf8.error()));
        LargeJobHeap heap(file_size_hint(*utf8));
        return lint_file_run(*utf8, vars.get(), rules.config);
    });
    return lint_result(outcome, rules.warning);
}

PyObject* lint_virtual_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Bound<LINT_VIRTUAL_PARAMS.size()> bound{};
    if (!bind_fast({"lint_virtual()", LINT_VIRTUAL_PARAMS}, args, nargs, kwnames, bound)) {
        return nullptr;
    }
    TextArg entry;
    if (!convert_text(bound[1], "entry", entry)) return nullptr;
    VirtualModules modules;
    Vars vars;
    RulesOption rules;
    if (!parse_modules_option(bound[0], modules) ||
        !parse_vars_option(option(bound[2]), vars.parsed) ||
        !parse_rules_option(option(bound[3]), rules)) {
        return nullptr;
    }
    // With no explicit return type, the lambda returns whatever lint_virtual_run returns.
    // run_with_vars expects that to be `Result<lint::LintResult>`.
    auto outcome = run_with_vars<lint::LintResult>(vars, [&] {
        // Again sized before `modules` is moved into the core call on the next line.
        LargeJobHeap heap(total_bytes(modules));
        return lint_virtual_run(std::move(modules), entry.utf8, vars.get(), rules.config);
    });
    return lint_result(outcome, rules.warning);
}

// The interpreter's entry point for each body, inside the boundary.
template <PyObject* (*Body)(PyObject* const*, Py_ssize_t, PyObject*)>
PyObject* entry_point(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The first parameter is the module object and is ignored. boundary() wraps every body,
    // including exceptions thrown from finish.
    return boundary([&] { return Body(args, nargs, kwnames); });
}

template <PyObject* (*Body)(PyObject* const*, Py_ssize_t, PyObject*)>
PyCFunction fast(void) {
    // The method table stores a PyCFunction, while the real signature is the fastcall one that
    // FAST announces. Casting through `void (*)(void)` is the usual way to convert between the two
    // function-pointer types.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(entry_point<Body>));
}

// Together these select the vectorcall-style convention: positional arguments in `args`, with
// keyword names in the `kwnames` tuple.
constexpr int FAST = METH_FASTCALL | METH_KEYWORDS;

// Each entry's text before `--` is read by the interpreter as the text signature. add_functions
// keeps a pointer to each entry, so the table has static storage and must not move.
PyMethodDef FUNCTIONS[] = {
    {"compile", fast<compile_body>(), FAST,
     "compile(source, *, vars=None, base_path=None, source_map=False, sources_content=False)\n"
     "--\n\n"
     "Compile an ZUV template source string.\n\n"
     "`vars` is an optional mapping of runtime variable overrides; `base_path` (str or\n"
     "`os.PathLike`) sets the base directory for resolving `@import` paths (defaults to\n"
     "the current working directory; an explicit empty string raises `zuv::invalid_options`\n"
     "rather than silently resolving against an empty path). `source_map=True` appends a\n"
     "Source Map v3 document to the result; `sources_content=True` embeds original source\n"
     "text in the map (requires `source_map=True`). All are keyword-only."},
    {"compile_file", fast<compile_file_body>(), FAST,
     "compile_file(path, *, vars=None, source_map=False, sources_content=False)\n--\n\n"
     "Compile an ZUV template file (`path` is a str or `os.PathLike`).\n\n"
     "The base directory is derived from the file's own directory, so there is no\n"
     "`base_path` argument. `vars`, `source_map`, and `sources_content` are keyword-only.\n"
     "Dependencies are absolute paths."},
    {"compile_virtual", fast<compile_virtual_body>(), FAST,
     "compile_virtual(modules, entry, *, vars=None, source_map=False, sources_content=False)\n"
     "--\n\n"
     "Compile a module from an in-memory virtual filesystem.\n\n"
     "`modules` maps module key → source; `entry` is the key to compile and must be a\n"
     "key present in `modules`. `vars`, `source_map`, and `sources_content` are\n"
     "keyword-only. No source injection occurs — all modules (entry included) are\n"
     "supplied by the caller."},
    {"check", fast<check_body>(), FAST,
     "check(source, *, vars=None, base_path=None, source_map=None, sources_content=None)\n"
     "--\n\n"
     "Check (validate) an ZUV template source string without rendering output.\n\n"
     "`vars` and `base_path` mirror [`compile`]. Returns a [`CheckResult`].\n\n"
     "`source_map` and `sources_content` are **not** valid options for `check`\n"
     "— source maps are a compile-only concept. Passing either keyword raises\n"
     "`ZuvError(code=\"zuv::invalid_options\")` immediately."},
    {"check_file", fast<check_file_body>(), FAST,
     "check_file(path, *, vars=None)\n--\n\n"
     "Check (validate) an ZUV template file without rendering output."},
    {"check_virtual", fast<check_virtual_body>(), FAST,
     "check_virtual(modules, entry, *, vars=None)\n--\n\n"
     "Check (validate) a module from an in-memory virtual filesystem."},
    {"scan_imports", fast<scan_imports_body>(), FAST,
     "scan_imports(source, /)\n--\n\n"
     "Extract all import / re-export paths from an ZUV source string.\n\n"
     "Returns a deduplicated `list[str]` in resolution order (frontmatter and\n"
     "`@extends` paths first), or `[]` when there are none. `source` is positional-only."},
    {"lint", fast<lint_body>(), FAST,
     "lint(source, *, vars=None, base_path=None, rules=None)\n--\n\n"
     "Lint an ZUV template source string for static analysis findings.\n\n"
     "Runs the check gate first — on a compile error, raises [`ZuvError`] with the same\n"
     "attributes as [`compile`]. On a clean gate, applies the lint rules and returns the\n"
     "canonical [`LintResult`].\n\n"
     "`vars`, `base_path`, and `rules` are all keyword-only."},
    {"lint_file", fast<lint_file_body>(), FAST,
     "lint_file(path, *, vars=None, rules=None)\n--\n\n"
     "Lint an ZUV template file (`path` is a str or `os.PathLike`).\n\n"
     "The base directory is derived from the file's own directory. `vars` and `rules`\n"
     "are keyword-only. No `base_path` argument — mirrors [`compile_file`]."},
    {"lint_virtual", fast<lint_virtual_body>(), FAST,
     "lint_virtual(modules, entry, *, vars=None, rules=None)\n--\n\n"
     "Lint a module from an in-memory virtual filesystem.\n\n"
     "`modules` maps module key → source string; `entry` is the key to lint. `vars` and\n"
     "`rules` are keyword-only. Mirrors [`compile_virtual`] for the virtual-FS surface."},
};

}  // namespace

// The span views the static table, with entries in the order listed in the header.
std::span<PyMethodDef> module_functions() { return FUNCTIONS; }

}  // namespace zuv::py
