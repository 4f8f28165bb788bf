// The compile's fast paths against the plain rules they stand for: the
// lexer's and the JSON writer's sixteen-byte scans at every position
// around a window's edge, and the scope's name index against a scan of
// every frame, which must also stay cheap however deep loops nest.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "lexer.hpp"
#include "platform/json.hpp"
#include "scope.hpp"

namespace zuv {
namespace {

// ---- Scans sixteen bytes at a time

// The filler is plain prose: no byte of it stops a text run or needs an
// escape.
std::string filler(std::size_t length) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text += static_cast<char>('a' + i % 26);
    return text;
}

struct RunEnd {
    const char* name;
    std::string_view stop;       // what follows the filler
    TokenKind next_kind;         // the token that begins at the stop
    std::size_t next_at_offset;  // where it begins, after the filler
};

// A text run of every length up to three windows, ended by each thing that
// ends a run; the run must end exactly where that thing begins.
TEST(FastScan, TextRunEndsExactlyWhereTheStopBegins) {
    const RunEnd rows[] = {
        {"interpolation", "{{ x }}", TokenKind::Interpolation, 0},
        {"escaped brace", "\\{{", TokenKind::EscapedBrace, 0},
        {"directive line", "\n@end\n", TokenKind::Directive, 1},
        {"fence line", "\n```\nbody\n```\n", TokenKind::CodeFence, 1},
    };
    for (const RunEnd& row : rows) {
        for (std::size_t length = 1; length <= 48; ++length) {
            const std::string text = filler(length) + std::string(row.stop);
            auto tokens = tokenize(text, "t");
            ASSERT_TRUE(tokens.has_value()) << row.name << " after " << length;
            ASSERT_GE(tokens->size(), 2u) << row.name << " after " << length;
            const std::size_t run_length = length + row.next_at_offset;
            EXPECT_EQ((*tokens)[0].kind, TokenKind::Text) << row.name << " after " << length;
            EXPECT_EQ((*tokens)[0].text.size(), run_length) << row.name << " after " << length;
            EXPECT_EQ((*tokens)[1].kind, row.next_kind) << row.name << " after " << length;
            EXPECT_EQ((*tokens)[1].offset, run_length) << row.name << " after " << length;
        }
    }
}

// Lone braces, braces split by a line feed, a backslash before a lone
// brace and an "@" inside a line end nothing, wherever they fall in a window.
TEST(FastScan, NearStopsKeepOneTextRun) {
    const std::string_view near_stops[] = {"{", "{ {", "{\n{", "\\{", "\\", "}}", "@", "\n x@"};
    for (std::string_view near : near_stops) {
        for (std::size_t length = 1; length <= 40; ++length) {
            const std::string text = filler(length) + std::string(near) + filler(20);
            auto tokens = tokenize(text, "t");
            ASSERT_TRUE(tokens.has_value());
            ASSERT_EQ(tokens->size(), 1u) << "[" << near << "] after " << length;
            EXPECT_EQ((*tokens)[0].text, text);
        }
    }
}

// Every byte that needs an escape, at every position of three windows.
TEST(FastScan, JsonStringEscapesEveryByteThatNeedsOneWhereverItFalls) {
    const std::pair<char, std::string_view> escapes[] = {
        {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"},       {'\r', "\\r"},       {'\t', "\\t"},
        {'\b', "\\b"}, {'\f', "\\f"},  {'\x01', "\\u0001"}, {'\x1f', "\\u001f"},
    };
    for (const auto& [byte, escaped] : escapes) {
        for (std::size_t at = 0; at <= 48; ++at) {
            const std::string before = filler(at);
            const std::string after = filler(50 - at) + "\x7f\xc3\xa9/";
            std::string out;
            json::write_string(out, before + byte + after);
            EXPECT_EQ(out, "\"" + before + std::string(escaped) + after + "\"")
                << "byte " << static_cast<int>(byte) << " at " << at;
        }
    }
}

// ---- The scope's name index

// The plain model: every frame scanned from the innermost outward.
struct ModelFrame {
    std::map<std::string, int> variables;
    std::map<std::string, int> functions;
    std::map<std::string, int> modules;
};

int find_in(const std::vector<ModelFrame>& frames, std::map<std::string, int> ModelFrame::*space,
            const std::string& name) {
    for (auto frame = frames.rbegin(); frame != frames.rend(); ++frame) {
        const auto& map = (*frame).*space;
        if (auto found = map.find(name); found != map.end()) return found->second;
    }
    return -1;
}

int number_of(const Value* value) {
    return value ? static_cast<int>(value->as_number()) : -1;
}

// A function's marker: the number of parameters it was made with.
int marker_of(const FunctionRef* function) {
    return function ? static_cast<int>((*function)->params.size()) : -1;
}

FunctionRef function_marked(int marker) {
    UserFunction function;
    function.params.resize(static_cast<std::size_t>(marker));
    return make_function_ref(std::move(function));
}

int module_marker_of(const ModuleBinding* binding) {
    return binding ? static_cast<int>(binding->functions.size()) : -1;
}

ModuleBinding module_marked(int marker) {
    ModuleBinding binding;
    for (int i = 0; i < marker; ++i)
        binding.functions.insert_or_assign("f" + std::to_string(i), nullptr);
    return binding;
}

// A run of random steps. Before `grow_until` no frame is popped and from
// `shrink_from` none is pushed. Either way the frames' locals pass the
// scope's index threshold (a few dozen) both ways, in a deep run by far.
struct IndexRun {
    const char* what;
    std::vector<std::string> names;
    int runs;
    int steps;
    int grow_until;
    int shrink_from;
    std::size_t least_peak;  // most locals the run must have reached
};

// After each step every name is looked up in the scope and in the model.
void check_random_runs(const IndexRun& row) {
    const std::vector<std::string>& names = row.names;
    std::mt19937 rng(2024);
    std::size_t most_locals = 0;  // bindings outside the global frame
    for (int run = 0; run < row.runs; ++run) {
        Scope scope;
        std::vector<ModelFrame> model(1);
        for (int step = 0; step < row.steps; ++step) {
            const std::string& name = names[rng() % names.size()];
            const int value = static_cast<int>(rng() % 5);
            unsigned action = rng() % 8;
            if (step < row.grow_until && action == 2) action = 5;     // no pops: bind instead
            if (step >= row.shrink_from && action <= 1) action = 2;  // no pushes: pop instead
            switch (action) {
                case 0:
                    scope.push_frame();
                    model.emplace_back();
                    break;
                case 1: {
                    UserFunction function;
                    ModelFrame seeded;
                    for (const std::string& captured : names) {
                        if (rng() % 3 != 0) continue;
                        function.captured_variables.insert_or_assign(captured,
                                                                     Value::number(value));
                        seeded.variables[captured] = value;
                        if (rng() % 2 == 0) {
                            function.captured_functions.insert_or_assign(captured,
                                                                         function_marked(value));
                            seeded.functions[captured] = value;
                        }
                        if (rng() % 2 == 0) {
                            function.captured_modules.insert_or_assign(captured,
                                                                       module_marked(value));
                            seeded.modules[captured] = value;
                        }
                    }
                    scope.push_function_frame(function);
                    model.push_back(std::move(seeded));
                    break;
                }
                case 2:
                    if (model.size() > 1) {
                        ASSERT_TRUE(scope.pop_frame().has_value());
                        model.pop_back();
                    }
                    break;
                case 3:
                    scope.define_function(name, function_marked(value));
                    model.back().functions[name] = value;
                    break;
                case 4:
                    scope.bind_module(name, module_marked(value));
                    model.back().modules[name] = value;
                    break;
                default:
                    scope.set_variable(name, Value::number(value));
                    model.back().variables[name] = value;
                    break;
            }
            ASSERT_EQ(scope.frame_count(), model.size());
            std::size_t locals = 0;
            for (std::size_t frame = 1; frame < model.size(); ++frame) {
                locals += model[frame].variables.size();
            }
            most_locals = std::max(most_locals, locals);
            for (const std::string& looked : names) {
                ASSERT_EQ(number_of(scope.lookup_variable(looked)),
                          find_in(model, &ModelFrame::variables, looked))
                    << row.what << ": variable " << looked << ", run " << run << ", step " << step;
                ASSERT_EQ(marker_of(scope.lookup_function(looked)),
                          find_in(model, &ModelFrame::functions, looked))
                    << row.what << ": function " << looked << ", run " << run << ", step " << step;
                ASSERT_EQ(module_marker_of(scope.lookup_module(looked)),
                          find_in(model, &ModelFrame::modules, looked))
                    << row.what << ": module " << looked << ", run " << run << ", step " << step;
            }
        }
    }
    EXPECT_GE(most_locals, row.least_peak) << row.what;
}

// Random pushes (plain and call frames seeded with captures), bindings in
// all three name spaces, rebindings and pops.
TEST(ScopeIndex, LookupsMatchAScanOfEveryFrame) {
    const std::vector<std::string> many = {
        "a", "b", "c", "item", "user", "order", "row", "key", "value", "x", "y",
        "a_name_longer_than_fifteen_bytes"};
    const IndexRun rows[] = {
        {"balanced", {"a", "b", "c", "item", "user"}, 300, 200, 0, 200, 40},
        {"deep, then back to the global frame", many, 40, 400, 200, 200, 150},
    };
    for (const IndexRun& row : rows) check_random_runs(row);
}

// At the deepest nesting the limits allow, a body's lookups of outer names
// (a global, the outermost loop's variable, a function, an alias) must not
// pass every frame: scanning them all would take tens of seconds here.
TEST(ScopeIndex, DeepLoopNestingKeepsLookupsCheap) {
    constexpr int DEPTH = 8000;
    constexpr int LOOKUPS = 250'000;
    Scope scope;
    scope.set_variable("global", Value::number(1));
    scope.define_function("helper", function_marked(2));
    scope.bind_module("alias", module_marked(3));
    for (int level = 0; level < DEPTH; ++level) {
        scope.push_frame();
        scope.set_variable("v" + std::to_string(level), Value::number(level));
    }
    const auto start = std::chrono::steady_clock::now();
    long sum = 0;
    for (int i = 0; i < LOOKUPS; ++i) {
        sum += number_of(scope.lookup_variable("global")) + number_of(scope.lookup_variable("v0")) +
               marker_of(scope.lookup_function("helper")) +
               module_marker_of(scope.lookup_module("alias"));
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(sum, 6L * LOOKUPS);
    EXPECT_LT(elapsed.count(), 2.0) << "lookups scan the nested frames";
    EXPECT_EQ(scope.lookup_variable("absent"), nullptr);
    for (int level = 0; level < DEPTH; ++level) ASSERT_TRUE(scope.pop_frame().has_value());
    EXPECT_EQ(scope.lookup_variable("v0"), nullptr) << "popped frames leave no index entry";
}

}  // namespace
}  // namespace zuv
