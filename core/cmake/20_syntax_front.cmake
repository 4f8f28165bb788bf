# Template syntax, front end: display sanitising, compile errors, the lexer.
zuv_component(display SOURCES display.cpp)
zuv_component(error SOURCES error.cpp DEPS display)
zuv_test(display SOURCES syntax/test_display.cpp DEPS display)
zuv_test(error SOURCES syntax/test_error.cpp DEPS error)
zuv_component(lexer SOURCES lexer.cpp DEPS error platform_unicode)
zuv_test(lexer SOURCES syntax/test_lexer.cpp DEPS lexer)
