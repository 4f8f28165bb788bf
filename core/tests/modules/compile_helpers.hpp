// Helpers shared by the resolver, inheritance, driver and core API tests:
// a virtual compilation as the binding runs it, the expectations on an
// error, and a temporary project directory for the file loader.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib.hpp"

namespace zuv::test {

// compile_virtual: a virtual resolver over `modules`, the entry as written,
// dependencies without the entry.
inline Result<CompileOutput> compile_virtual(VirtualModules modules, std::string_view entry,
                                             const ValueObject& vars = {},
                                             const CompileOptions& options = {}) {
    Resolver resolver = new_virtual_resolver(std::move(modules));
    Warnings warnings;
    auto compiled = compile_key(resolver, entry, vars, options, warnings);
    if (!compiled) return std::unexpected(std::move(compiled.error()));
    return CompileOutput{std::move(compiled->body), std::move(compiled->source_map),
                         std::move(warnings), dependency_keys(resolver, entry)};
}

inline std::string markdown_of(const CompileOutput& output) {
    const auto* text = std::get_if<std::string>(&output.body);
    return text ? *text : std::string("<messages>");
}

// Where an error must point: the span's offset and length and the name of
// the source it captured ("" for a span without a source).
struct ExpectedSpan {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::string source_name;
};

inline ExpectedSpan span_at(std::string_view text, std::string_view marker, std::string source_name,
                            std::optional<std::uint64_t> length = std::nullopt) {
    const std::size_t offset = text.find(marker);
    EXPECT_NE(offset, std::string_view::npos) << marker;
    std::uint64_t line = 0;
    if (!length) {
        const std::size_t end = text.find('\n', offset);
        line = (end == std::string_view::npos ? text.size() : end) - offset;
    }
    return {offset, length.value_or(line), std::move(source_name)};
}

inline void expect_error(const CompileError& error, ErrorKind kind, std::string_view message,
                         const std::optional<ExpectedSpan>& span) {
    EXPECT_EQ(error_code(error.kind), error_code(kind));
    EXPECT_EQ(error_message(error), message);
    if (!span) {
        EXPECT_FALSE(error.span.has_value()) << "offset " << error.span->offset;
        return;
    }
    ASSERT_TRUE(error.span.has_value());
    EXPECT_EQ(error.span->offset, span->offset);
    EXPECT_EQ(error.span->length, span->length);
    EXPECT_EQ(error.span->source ? error.span->source->name : std::string(), span->source_name);
}

// A fresh project directory (marked by .zuvroot) under the system's
// temporary directory, removed afterwards.
class ProjectDir : public testing::Test {
  protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "zuv-resolver-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = std::filesystem::canonical(pattern);
        write(".zuvroot", "");
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    std::string write(const std::string& relative, std::string_view text) const {
        const std::filesystem::path path = root_ / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary);
        out << text;
        return path.string();
    }
    std::string path(const std::string& relative) const { return (root_ / relative).string(); }

    std::filesystem::path root_;
};

}  // namespace zuv::test
