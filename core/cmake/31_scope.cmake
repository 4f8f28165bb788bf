# Evaluation: source-map recording and output, scopes, the static validator.
zuv_component(sourcemap SOURCES sourcemap.cpp DEPS platform_json)
zuv_test(sourcemap SOURCES eval/test_sourcemap.cpp DEPS sourcemap)
zuv_component(scope SOURCES scope.cpp DEPS error sourcemap syntax_tree value)
zuv_test(scope SOURCES eval/test_scope.cpp DEPS scope)
zuv_component(validator SOURCES validator.cpp
  DEPS scope builtins syntax_tree error platform_native_stack)
zuv_test(validator SOURCES eval/test_validator.cpp DEPS validator parser lexer)
