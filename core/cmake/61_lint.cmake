# The linter: the facts pass, the ten rules and the lint driver.
zuv_component(lint_facts SOURCES lint/facts.cpp
  DEPS syntax_tree error frontmatter platform_unicode platform_secret platform_native_stack)
zuv_component(lint_rules SOURCES lint/rules/block_rules.cpp lint/rules/declaration_rules.cpp
  lint/rules/legacy_interpolation.cpp
  DEPS lint_facts lint_diagnostic syntax_tree value lexer platform_unicode)
zuv_component(lint SOURCES lint/lint.cpp
  DEPS lint_rules lint_facts lint_diagnostic lexer parser)

zuv_test(lint_rules SOURCES lint/test_rules.cpp DEPS lint lint_rules)
zuv_test(lint_facts SOURCES lint/test_facts.cpp DEPS lint lint_facts)
zuv_test(lint_legacy SOURCES lint/test_legacy.cpp DEPS lint lint_rules platform_unicode)
zuv_test(lint_driver SOURCES lint/test_driver.cpp DEPS lint lib platform_json)
zuv_test(lint_stack SOURCES lint/test_stack.cpp DEPS lint lint_rules lint_facts platform_native_stack)
