// Rendering throughput: a template built by repeating one mixed unit (text,
// interpolations, dot paths, `@if`, a small `@for`, user-function and builtin
// calls) until it reaches 1 MB or 10 MB, parsed once and rendered per
// iteration. Rendering is linear in its output, so the time per byte of the
// two sizes should be the same; `bytes_per_second` reports it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "evaluator.hpp"
#include "lexer.hpp"
#include "parser.hpp"
#include "scope.hpp"

namespace {

using namespace zuv;

// HEADER comes first so that the parsed `item` definition is `body[0]`. `prepared` reads it as a
// `FunctionDef` by that position, so putting UNIT before it would break that lookup.
constexpr const char* HEADER =
    "@define item(label, value = \"none\"):\n"
    "- **{{ label }}**: {{ upper(value) }}\n"
    "@end\n";

// With the variables bound in `prepared` (premium false, priority 2), the `@elseif` branch is
// taken and the `@for` runs once per each of the three tags. `item("Owner")` relies on the default
// value "none".
constexpr const char* UNIT =
    "## Section for {{ user.name }}\n"
    "\n"
    "Plain paragraph text that stands for the prose of a prompt: it explains the task, gives\n"
    "the constraints and says what the answer should look like, line after line.\n"
    "Contact: {{ user.email }} in {{ user.address.city }}; priority {{ priority }}.\n"
    "@if premium:\n"
    "This customer is on the premium plan, so mention the dedicated support line.\n"
    "@elseif priority == 2:\n"
    "Medium priority.\n"
    "@else:\n"
    "Standard plan.\n"
    "@end\n"
    "@for tag in tags:\n"
    "  * tag {{ tag }} (escaped \\{{ braces }})\n"
    "@end\n"
    "{{ item(\"Status\", status) }}\n"
    "{{ item(\"Owner\") }}\n"
    "Summary: {{ join(tags, \", \") }} / {{ length(tags) }} tags.\n\n";

// Keeps the source text next to its parsed document and scope, because `evaluate` and
// `make_source_identity` are both handed that same text.
struct Prepared {
    std::string source;
    Document doc;
    Scope scope;
};

Value object(std::vector<ObjectEntry> entries) {
    return Value::object(ValueObject(std::move(entries)));
}

// Parses a template of about `bytes` bytes and binds what it refers to.
Prepared& prepared(std::size_t bytes) {
    // One parse per requested size, shared by BM_Render and BM_RenderWithMap. Entries hold heap
    // pointers, so a returned reference stays valid when the vector grows.
    static std::vector<std::pair<std::size_t, Prepared*>> cache;
    for (auto& [size, ready] : cache) {
        if (size == bytes) return *ready;
    }
    auto* ready = new Prepared();
    ready->source = HEADER;
    while (ready->source.size() < bytes) ready->source += UNIT;
    // A template that fails to tokenize or parse aborts the run, since timing it would measure
    // nothing.
    auto tokens = tokenize(ready->source, "bench.zuv");
    if (!tokens) std::abort();
    auto doc = parse_document(*tokens, "bench.zuv", ready->source);
    if (!doc) std::abort();
    ready->doc = std::move(*doc);
    Scope& scope = ready->scope;
    // Binds every variable name UNIT reads, including the nested `user.address.city` path.
    scope.set_variable("user", object({{"name", Value::string("Ann Example")},
                                       {"email", Value::string("ann@example.org")},
                                       {"address", object({{"city", Value::string("Oslo")}})}}));
    scope.set_variable("priority", Value::number(2));
    scope.set_variable("premium", Value::boolean(false));
    scope.set_variable("status", Value::string("open"));
    scope.set_variable("tags", Value::array({Value::string("billing"), Value::string("urgent"),
                                             Value::string("refund")}));
    const auto& def = ready->doc.body[0].get<FunctionDef>();
    // The snapshot is taken after the variables are set, so the `UserFunction` captures `user`,
    // `priority`, `premium`, `status` and `tags` along with the modules and functions.
    ScopeSnapshot seen = scope.snapshot();
    scope.define_function(def.name, make_function_ref(UserFunction{
                                        def.params, def.body, seen.modules, seen.functions,
                                        seen.variables,
                                        make_source_identity("bench.zuv", "bench.zuv", ready->source)}));
    cache.emplace_back(bytes, ready);
    return *ready;
}

std::span<const Node> nodes_of(const Prepared& ready) {
    return {ready.doc.body.begin(), ready.doc.body.end()};
}

// Parsing and binding happen before the loop; each iteration times only `evaluate` over the
// prepared nodes and scope.
void BM_Render(benchmark::State& state) {
    Prepared& ready = prepared(static_cast<std::size_t>(state.range(0)));
    std::size_t output = 0;
    for (auto _ : state) {
        // A fresh warnings vector per iteration keeps warnings from piling up across iterations.
        std::vector<std::string> warnings;
        auto text = evaluate(nodes_of(ready), ready.scope, warnings, "bench.zuv", ready.source);
        if (!text) state.SkipWithError("render failed");
        output = text ? text->size() : 0;
        benchmark::DoNotOptimize(text);
    }
    // Bytes processed counts template source bytes. The `ns_per_output_byte` counter instead uses
    // the last iteration's output size, and `kIsRate|kInvert` turns that rate into time per output
    // byte.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * ready.source.size()));
    state.counters["output_bytes"] = static_cast<double>(output);
    state.counters["ns_per_output_byte"] = benchmark::Counter(
        static_cast<double>(output) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_RenderWithMap(benchmark::State& state) {
    Prepared& ready = prepared(static_cast<std::size_t>(state.range(0)));
    // The origin is built once outside the loop; each iteration gets its own `MapBuilder` made
    // from it.
    const SourceIdentity origin = make_source_identity("bench.zuv", "bench.zuv", ready.source);
    std::size_t output = 0;
    for (auto _ : state) {
        std::vector<std::string> warnings;
        auto mapped = evaluate_with_map(nodes_of(ready), ready.scope, warnings, MapBuilder(origin));
        if (!mapped) state.SkipWithError("render failed");
        output = mapped ? mapped->text.size() : 0;
        benchmark::DoNotOptimize(mapped);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * ready.source.size()));
    state.counters["ns_per_output_byte"] = benchmark::Counter(
        static_cast<double>(output) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Decimal megabyte: 1 MB here means 1,000,000 bytes, not 2^20.
constexpr std::int64_t MB = 1'000'000;

// Both benchmarks use the same two sizes, so plain and mapped rendering can be compared size for
// size, and 1 MB against 10 MB checks linearity.
BENCHMARK(BM_Render)->Arg(1 * MB)->Arg(10 * MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderWithMap)->Arg(1 * MB)->Arg(10 * MB)->Unit(benchmark::kMillisecond);

}  // namespace
