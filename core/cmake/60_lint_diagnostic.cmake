# Lint diagnostics, the capped sink and the canonical lint report.

zuv_component(lint_diagnostic SOURCES lint/diagnostic.cpp DEPS display platform_json)
zuv_test(lint_diagnostic SOURCES lint/test_diagnostic.cpp DEPS lint_diagnostic)
