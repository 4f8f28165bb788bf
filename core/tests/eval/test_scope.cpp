// Scope frames, lookups and shadowing; the persistent name maps they are
// made of; captured environments shared by user functions.
#include "scope.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace zuv {
namespace {

// Renders a looked-up value with display_value, or "<absent>" for a null pointer, so a missing
// binding fails an assertion as readable text instead of being dereferenced.
std::string text_of(const Value* value) { return value ? display_value(*value) : "<absent>"; }

// A fresh scope holds exactly one frame, the global one, and misses in each of the three lookups;
// variables, functions and modules are looked up apart from each other.
TEST(Scope, NewScopeHasOnlyTheGlobalFrameAndNoNames) {
    Scope scope;
    EXPECT_EQ(scope.frame_count(), 1u);
    EXPECT_EQ(scope.lookup_variable("x"), nullptr);
    EXPECT_EQ(scope.lookup_function("x"), nullptr);
    EXPECT_EQ(scope.lookup_module("x"), nullptr);
}

// After push_frame the outer binding is still found; a binding of the same name in the new frame
// hides it, and popping that frame brings the outer value back.
TEST(Scope, InnerBindingShadowsUntilItsFrameIsPopped) {
    Scope scope;
    scope.set_variable("name", Value::string("outer"));
    scope.push_frame();
    EXPECT_EQ(text_of(scope.lookup_variable("name")), "outer") << "outer names stay visible";
    scope.set_variable("name", Value::string("inner"));
    EXPECT_EQ(text_of(scope.lookup_variable("name")), "inner");
    // pop_frame returns an expected-like result; the test on popping the global frame below shows
    // the only failing case.
    ASSERT_TRUE(scope.pop_frame().has_value());
    EXPECT_EQ(text_of(scope.lookup_variable("name")), "outer");
}

// Each kind of binding made after push_frame lives in that frame alone: popping it removes the
// variable, the function and the module together, so none of them reached the global frame.
TEST(Scope, DefinitionsGoIntoTheInnermostFrameOnly) {
    Scope scope;
    scope.push_frame();
    scope.set_variable("v", Value::number(1));
    scope.define_function("f", make_function_ref({}));
    scope.bind_module("m", ModuleBinding{});
    ASSERT_TRUE(scope.pop_frame().has_value());
    EXPECT_EQ(scope.lookup_variable("v"), nullptr);
    EXPECT_EQ(scope.lookup_function("f"), nullptr);
    EXPECT_EQ(scope.lookup_module("m"), nullptr);
}

// Binding a name again in the same frame overwrites it: the lookup gives 2, not the first value.
TEST(Scope, SecondBindingInOneFrameReplacesTheFirst) {
    Scope scope;
    scope.set_variable("x", Value::number(1));
    scope.set_variable("x", Value::number(2));
    EXPECT_EQ(text_of(scope.lookup_variable("x")), "2");
}

// One name bound as a variable, a function and a module keeps three independent entries, each
// lookup reading its own namespace. Names compare exactly, so "Name" and "NAME" both miss "name".
TEST(Scope, NameSpacesAreSeparateAndCaseSensitive) {
    Scope scope;
    ModuleBinding binding;
    binding.output = share_text("module body");
    scope.set_variable("name", Value::string("variable"));
    scope.define_function("name", make_function_ref({}));
    scope.bind_module("name", binding);
    EXPECT_EQ(text_of(scope.lookup_variable("name")), "variable");
    ASSERT_NE(scope.lookup_function("name"), nullptr);
    ASSERT_NE(scope.lookup_module("name"), nullptr);
    EXPECT_EQ(*scope.lookup_module("name")->output, "module body");
    EXPECT_EQ(scope.lookup_variable("Name"), nullptr);
    EXPECT_EQ(scope.lookup_function("NAME"), nullptr);
}

// With only the global frame left, pop_frame is refused: the error has kind Syntax, no source span
// and the exact internal-error text, and the frame count and its bindings stay as they were.
TEST(Scope, PoppingTheGlobalFrameFailsAndKeepsIt) {
    Scope scope;
    scope.set_variable("kept", Value::boolean(true));
    auto popped = scope.pop_frame();
    ASSERT_FALSE(popped.has_value());
    EXPECT_EQ(popped.error().kind, ErrorKind::Syntax);
    EXPECT_FALSE(popped.error().span.has_value());
    EXPECT_EQ(error_message(popped.error()),
              "syntax error: internal error: cannot pop the global scope frame — this is a "
              "compiler bug, please report it");
    EXPECT_EQ(scope.frame_count(), 1u);
    EXPECT_EQ(text_of(scope.lookup_variable("kept")), "true");
}

// push_function_frame layers the function's captured names over the caller's: a capture hides the
// caller's binding of the same name, a parameter bound afterwards hides the capture, and a name
// only the caller has is still found beneath. Popping removes captures and parameters alike.
TEST(Scope, FunctionFrameStartsFromTheCapturesAndFallsBackToTheCaller) {
    Scope declaring;
    declaring.set_variable("greeting", Value::string("captured"));
    declaring.set_variable("shadowed", Value::string("captured"));
    declaring.bind_module("lib", ModuleBinding{});
    ScopeSnapshot seen = declaring.snapshot();
    // Fields in order: parameters, body, the snapshot's modules, functions and variables as
    // captures, and no source origin.
    UserFunction function{{}, {}, seen.modules, seen.functions, seen.variables, std::nullopt};

    Scope caller;
    caller.set_variable("greeting", Value::string("caller"));
    caller.set_variable("only_caller", Value::string("caller"));
    caller.push_function_frame(function);
    caller.set_variable("shadowed", Value::string("parameter"));
    EXPECT_EQ(text_of(caller.lookup_variable("greeting")), "captured");
    EXPECT_EQ(text_of(caller.lookup_variable("shadowed")), "parameter");
    EXPECT_EQ(text_of(caller.lookup_variable("only_caller")), "caller");
    EXPECT_NE(caller.lookup_module("lib"), nullptr);
    ASSERT_TRUE(caller.pop_frame().has_value());
    EXPECT_EQ(text_of(caller.lookup_variable("greeting")), "caller");
    EXPECT_EQ(caller.lookup_module("lib"), nullptr);
    // Binding "shadowed" inside the call went into the frame, not into the captured map, which
    // still reads "captured".
    EXPECT_EQ(text_of(function.captured_variables.find("shadowed")), "captured")
        << "a call never changes the captured environment";
}

// snapshot flattens all visible frames into one map per namespace, the innermost binding winning:
// b reads 2 from the inner frame. Bindings made afterwards, a new a and a new c, never reach it,
// and the size of 2 shows the outer b is not kept as a second entry.
TEST(Scope, SnapshotTakesInnermostBindingsAndIgnoresLaterChanges) {
    Scope scope;
    scope.set_variable("a", Value::number(1));
    scope.set_variable("b", Value::number(1));
    scope.push_frame();
    scope.set_variable("b", Value::number(2));
    const ScopeSnapshot seen = scope.snapshot();
    scope.set_variable("a", Value::number(3));
    scope.set_variable("c", Value::number(3));
    EXPECT_EQ(text_of(seen.variables.find("a")), "1");
    EXPECT_EQ(text_of(seen.variables.find("b")), "2");
    EXPECT_EQ(seen.variables.find("c"), nullptr);
    EXPECT_EQ(seen.variables.size(), 2u);
}

// A snapshot taken inside a call sees the parameters over the captures they
// hide, loop variables over both, and the caller's names under the call.
TEST(Scope, SnapshotInsideACallLayersCallerCapturesParametersAndLoops) {
    // The captures hold both "captured" and "param", and the caller below binds "captured" too, so
    // every layer has a name it must either win or lose.
    Scope declaring;
    declaring.set_variable("captured", Value::string("captured"));
    declaring.set_variable("param", Value::string("captured"));
    ScopeSnapshot seen = declaring.snapshot();
    UserFunction function{{}, {}, seen.modules, seen.functions, seen.variables, std::nullopt};

    Scope scope;
    scope.set_variable("caller", Value::string("caller"));
    scope.set_variable("captured", Value::string("caller"));
    scope.push_function_frame(function);
    scope.set_variable("param", Value::string("parameter"));
    scope.set_variable("item", Value::string("parameter"));
    scope.push_frame();
    scope.set_variable("item", Value::string("loop"));
    // Four names come out, one entry each: "captured" reads the capture over the caller, "param"
    // the parameter over the capture, and "item" the loop frame over the parameter.
    const ScopeSnapshot inside = scope.snapshot();
    EXPECT_EQ(text_of(inside.variables.find("caller")), "caller");
    EXPECT_EQ(text_of(inside.variables.find("captured")), "captured");
    EXPECT_EQ(text_of(inside.variables.find("param")), "parameter");
    EXPECT_EQ(text_of(inside.variables.find("item")), "loop");
    EXPECT_EQ(inside.variables.size(), 4u);
}

using Bindings = std::vector<std::pair<std::string, Value>>;

// One row of the comparison below: a label for failure output, the bindings in the order given,
// and how both scopes are set up before binding.
struct SeedCase {
    const char* what;
    Bindings bindings;
    bool global_bound_before;  // "pre" already bound in the global frame
    // When true, both scopes push a frame first, so the list is bound in an inner frame rather
    // than the global one.
    bool in_inner_frame;
};

// Binding a list at once gives what binding it name by name gives: a later
// entry wins, in the empty global frame (built in one pass) as elsewhere.
TEST(Scope, SetVariablesMatchesBindingOneByOne) {
    // In the row with "pre", the list rebinds a name the global frame already holds, from -1 to 2;
    // in the inner-frame row "a" is bound twice there.
    const SeedCase rows[] = {
        {"nothing", {}, false, false},
        {"one", {{"a", Value::number(1)}}, false, false},
        {"unsorted",
         {{"model", Value::number(1)}, {"b", Value::number(2)}, {"a", Value::number(3)},
          {"zeta", Value::number(4)}, {"m", Value::number(5)}},
         false, false},
        {"repeated names, last wins",
         {{"x", Value::number(1)}, {"a", Value::number(2)}, {"x", Value::number(3)},
          {"a", Value::number(4)}, {"x", Value::number(5)}, {"b", Value::number(6)}},
         false, false},
        {"bytes order, not case",
         {{"b", Value::number(1)}, {"B", Value::number(2)}, {"\xC3\xA9", Value::number(3)}},
         false, false},
        {"global frame already holds a name",
         {{"pre", Value::number(2)}, {"a", Value::number(3)}}, true, false},
        {"inner frame", {{"a", Value::number(1)}, {"a", Value::number(2)}}, false, true},
    };
    for (const SeedCase& row : rows) {
        Scope together;
        Scope one_by_one;
        // Both scopes get the same setup, so any difference afterwards comes only from
        // set_variables versus repeated set_variable.
        for (Scope* scope : {&together, &one_by_one}) {
            if (row.global_bound_before) scope->set_variable("pre", Value::number(-1));
            if (row.in_inner_frame) scope->push_frame();
        }
        together.set_variables(row.bindings);
        for (const auto& [name, value] : row.bindings) one_by_one.set_variable(name, value);
        // Besides every bound name, "pre" checks the binding made before the list (or its absence)
        // and "absent" checks a name never bound.
        std::vector<std::string> names = {"pre", "absent"};
        for (const auto& binding : row.bindings) names.push_back(binding.first);
        for (const std::string& name : names) {
            EXPECT_EQ(text_of(together.lookup_variable(name)),
                      text_of(one_by_one.lookup_variable(name)))
                << row.what << ": " << name;
        }
        // Snapshots are walked with for_each and compared as lists, so the two scopes must agree
        // on entry order and on which of repeated names survives, not only on single lookups. In
        // the row "bytes order, not case", "B" walks before "b" and the two-byte name after both.
        const ScopeSnapshot seen = together.snapshot();
        const ScopeSnapshot expected = one_by_one.snapshot();
        std::vector<std::string> walked;
        std::vector<std::string> wanted;
        seen.variables.for_each([&](std::string_view name, const Value& value) {
            walked.push_back(std::string(name) + "=" + display_value(value));
        });
        expected.variables.for_each([&](std::string_view name, const Value& value) {
            wanted.push_back(std::string(name) + "=" + display_value(value));
        });
        EXPECT_EQ(walked, wanted) << row.what;
    }
}

// Built at once from ascending keys, a map holds every entry in order, for
// sizes around each power of two.
TEST(NameMap, FromSortedHoldsEveryEntry) {
    for (int size = 0; size <= 33; ++size) {
        std::vector<std::pair<std::string, int>> entries;
        // Keys "k100" onward all have four characters, so string order equals numeric order and
        // the entries are ascending, as from_sorted expects; the walk must return them unchanged.
        for (int i = 0; i < size; ++i) entries.emplace_back("k" + std::to_string(100 + i), i);
        const NameMap<int> map = NameMap<int>::from_sorted(entries);
        ASSERT_EQ(map.size(), static_cast<std::size_t>(size));
        std::vector<std::pair<std::string, int>> walked;
        map.for_each([&](std::string_view k, int v) { walked.emplace_back(std::string(k), v); });
        EXPECT_EQ(walked, entries) << size;
        for (const auto& [key, value] : entries) {
            const int* found = map.find(key);
            ASSERT_NE(found, nullptr) << key;
            EXPECT_EQ(*found, value) << key;
        }
        // "k" is a proper prefix of every key, so it must miss rather than match the first entry.
        EXPECT_EQ(map.find("k"), nullptr);
        // "k050" sorts before every built key, so the copy gains an entry at its front while the
        // original keeps its size and still misses it.
        NameMap<int> grown = map;
        grown.insert_or_assign("k050", -1);
        EXPECT_EQ(grown.size(), map.size() + 1) << "an insertion after the build rebalances";
        EXPECT_EQ(map.find("k050"), nullptr) << "and leaves the built map as it was";
    }
}

// A viewed map reads the caller's entries where they are, scanned or
// bisected, and a binding made after it leaves them as they were.
TEST(NameMap, ViewSortedReadsTheEntriesInPlace) {
    for (int size : {0, 4, 20}) {
        std::vector<std::pair<std::string, int>> entries;
        for (int i = 0; i < size; ++i) entries.emplace_back("k" + std::to_string(100 + i), i);
        // view_sorted reads the pairs inside `entries`, as the pointer check below shows, so that
        // vector has to outlive the map.
        const NameMap<int> map = NameMap<int>::view_sorted(entries);
        ASSERT_EQ(map.size(), entries.size());
        EXPECT_EQ(map.empty(), size == 0);
        for (const auto& [key, value] : entries) {
            EXPECT_EQ(map.find(key), &value) << key << ": the entry itself, not a copy";
        }
        EXPECT_EQ(map.find("k"), nullptr);
        // In the copy, "k100" rebinds an existing key when size > 0 but is new for an empty view,
        // and "k050" is always new: hence one or two added entries.
        NameMap<int> grown = map;
        grown.insert_or_assign("k100", -1);
        grown.insert_or_assign("k050", -2);
        EXPECT_EQ(grown.size(), entries.size() + (size == 0 ? 2 : 1)) << size;
        EXPECT_EQ(*grown.find("k100"), -1);
        // The rebinding of "k100" went into the copy, leaving the caller's vector holding 0.
        if (size > 0) {
            EXPECT_EQ(entries.front().second, 0) << "the viewed entries never change";
        }
        EXPECT_EQ(map.find("k050"), nullptr);
    }
}

// Bindings made after the build are merged with the built entries: in key
// order, a rebinding replacing a built entry rather than adding one, for
// built maps of a few entries (scanned) and of many (bisected).
TEST(NameMap, BindingsAfterTheBuildMergeWithTheBuiltEntries) {
    struct Row {
        const char* what;
        std::vector<std::pair<std::string, int>> inserted;
    };
    // Inserted keys miss or hit the built ones on purpose: built keys are even-numbered, so
    // "k101", "k103" and "k105" fall between them, "k100" replaces one, "a" and the empty key sort
    // before all and "z" after all.
    const std::vector<Row> rows = {
        {"before, between and after", {{"a", -1}, {"k105", -2}, {"z", -3}}},
        {"a built entry rebound", {{"k100", -1}, {"k103", -2}}},
        {"rebound twice, then a new one", {{"k101", -1}, {"k101", -2}, {"k", -3}}},
        {"the empty key", {{"", -1}}},
    };
    for (int size : {4, 20}) {
        std::vector<std::pair<std::string, int>> built;
        // With size 4 the keys are k100, k102, k104 and k106; row "a built entry rebound" then
        // expects five entries, k100 reading -1 and k103 new between k102 and k104.
        for (int i = 0; i < size; ++i) built.emplace_back("k" + std::to_string(100 + i * 2), i);
        const NameMap<int> base = NameMap<int>::from_sorted(built);
        for (const Row& row : rows) {
            NameMap<int> map = base;
            // A std::map given the same operations is the reference for size, walk order and
            // lookups.
            std::map<std::string, int> expected(built.begin(), built.end());
            for (const auto& [key, value] : row.inserted) {
                map.insert_or_assign(key, value);
                expected[key] = value;
            }
            ASSERT_EQ(map.size(), expected.size()) << row.what << ", " << size;
            std::vector<std::pair<std::string, int>> walked;
            map.for_each([&](std::string_view k, int v) { walked.emplace_back(std::string(k), v); });
            EXPECT_EQ(walked, (std::vector<std::pair<std::string, int>>(expected.begin(),
                                                                        expected.end())))
                << row.what << ", " << size;
            for (const auto& [key, value] : expected) {
                const int* found = map.find(key);
                ASSERT_NE(found, nullptr) << row.what << ", " << key;
                EXPECT_EQ(*found, value) << row.what << ", " << key;
            }
            // "k101x" extends a key one row inserts, so a near miss must not be matched.
            EXPECT_EQ(map.find("k101x"), nullptr) << row.what;
            // Each row copies base into `map`; base's size and its first value confirm that no
            // row's insertions reached it.
            EXPECT_EQ(base.size(), built.size()) << "the built map stays as it was";
            EXPECT_EQ(*base.find("k100"), 0) << row.what;
        }
    }
}

// The maps are checked against std::map through a random run of insertions
// and replacements, and every earlier version must stay as it was. Keys
// differ in their first byte as well as later (bytes above 0x7F order as
// unsigned), and the empty key is one of them.
TEST(NameMap, MatchesAnOrderedMapAndKeepsEveryVersion) {
    const std::vector<std::string> starts = {"", "k", "K", "a", "~", "\x7F", "\xC3\xA9", "\xFF"};
    // The fixed seed keeps the 3000 steps the same on every run.
    std::mt19937 random(11);
    NameMap<int> map;
    std::map<std::string, int> expected;
    std::vector<std::pair<NameMap<int>, std::map<std::string, int>>> versions;
    for (int step = 0; step < 3000; ++step) {
        // Seven keys in eight get a number from 0 to 149 appended; the rest are a bare start, so
        // the empty key and one-byte keys recur and get replaced.
        std::string key = starts[random() % starts.size()];
        if (random() % 8 != 0) key += std::to_string(random() % 150);
        // The value is the step number, so every replacement changes the stored value and a
        // version that saw a later write would show it.
        map.insert_or_assign(key, step);
        expected[key] = step;
        // A copy of both maps is kept at steps 0, 250, up to 2750 and once more at the end: 13
        // versions, each checked after all later insertions.
        if (step % 250 == 0) versions.emplace_back(map, expected);
    }
    versions.emplace_back(map, expected);
    for (const auto& [version, reference] : versions) {
        ASSERT_EQ(version.size(), reference.size());
        std::vector<std::pair<std::string, int>> walked;
        version.for_each(
            [&](std::string_view k, int v) { walked.emplace_back(std::string(k), v); });
        EXPECT_EQ(walked, (std::vector<std::pair<std::string, int>>(reference.begin(),
                                                                    reference.end())));
        for (const auto& [key, value] : reference) {
            const int* found = version.find(key);
            ASSERT_NE(found, nullptr) << key;
            EXPECT_EQ(*found, value) << key;
        }
        EXPECT_EQ(version.find("missing"), nullptr);
    }
}

// Many declarations, each capturing all earlier functions: capturing must not
// copy them (that grows without bound), and releasing the last reference must
// not recurse through the whole chain of captures.
TEST(CapturedEnvironment, LongChainOfDeclarationsIsCheapAndReleasesFlat) {
    // Large enough that copying every earlier function per declaration, or releasing the chain
    // recursively, would show as time or stack use.
    constexpr int count = 200'000;
    // Held apart from the scope the way a module's function table holds them,
    // and released after it, oldest first: the newest function then goes
    // last and takes every earlier capture with it.
    std::vector<FunctionRef> table;
    {
        Scope scope;
        scope.set_variable("v", Value::string("x"));
        for (int i = 0; i < count; ++i) {
            // Each snapshot is taken before the function's own definition, so f_i captures f0 to
            // f_(i-1) but not itself.
            ScopeSnapshot seen = scope.snapshot();
            UserFunction function{
                {}, {}, seen.modules, seen.functions, seen.variables, std::nullopt};
            table.push_back(make_function_ref(std::move(function)));
            // The scope and the table hold the same FunctionRef, so leaving the block drops only
            // the scope's references.
            scope.define_function("f" + std::to_string(i), table.back());
        }
        const FunctionRef* last = scope.lookup_function("f" + std::to_string(count - 1));
        ASSERT_NE(last, nullptr);
        // The newest function captures all 199,999 earlier ones, and not its own name.
        EXPECT_EQ((*last)->captured_functions.size(), static_cast<std::size_t>(count - 1));
        EXPECT_EQ((*last)->captured_functions.find("f" + std::to_string(count - 1)), nullptr);
    }
    // Clearing releases the table's references oldest first; nothing is checked after it, so the
    // test passes by finishing.
    table.clear();
    SUCCEED() << "the scope and all functions were released";
}

}  // namespace
}  // namespace zuv
