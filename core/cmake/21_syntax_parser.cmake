# Template syntax, back end: the syntax tree, the helpers that parse directive
# arguments and expressions, and the parser.
zuv_component(syntax_tree SOURCES syntax_tree.cpp DEPS platform_number_text)
zuv_component(parser_helpers SOURCES parser_helpers.cpp
  DEPS syntax_tree error platform_unicode platform_number_text platform_native_stack)
zuv_component(parser SOURCES parser.cpp
  DEPS parser_helpers syntax_tree lexer error platform_unicode platform_storage
       platform_native_stack)
zuv_test(parser_helpers SOURCES syntax/test_parser_helpers.cpp
  DEPS parser_helpers platform_number_text platform_unicode)
zuv_test(syntax_tree SOURCES syntax/test_syntax_tree.cpp DEPS syntax_tree parser lexer)
zuv_test(parser SOURCES syntax/test_parser.cpp DEPS parser parser_helpers lexer error)
