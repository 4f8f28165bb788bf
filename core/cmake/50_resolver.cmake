# Modules and compile pipeline: the resolver with template inheritance, the
# compile driver and the core API.
zuv_component(resolver SOURCES resolver.cpp resolver/inheritance.cpp
  DEPS parser lexer frontmatter scope validator evaluator sourcemap source_path value error
       display platform_unicode platform_ordered_map platform_storage platform_yaml
       platform_native_stack)
zuv_component(driver SOURCES driver.cpp DEPS resolver)
zuv_component(lib SOURCES lib.cpp DEPS driver platform_json)

zuv_test(resolver SOURCES modules/test_resolver.cpp DEPS lib)
zuv_test(inheritance SOURCES modules/test_inheritance.cpp DEPS lib)
zuv_test(driver SOURCES modules/test_driver.cpp DEPS lib)
zuv_test(lib SOURCES modules/test_lib.cpp DEPS lib)
zuv_test(native_stack SOURCES modules/test_native_stack.cpp DEPS lib)
