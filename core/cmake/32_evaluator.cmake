# Evaluation: the evaluator (markdown and messages rendering, function calls,
# expressions and conditions, loops).
zuv_component(evaluator SOURCES evaluator.cpp evaluator_calls.cpp evaluator_expr.cpp
  DEPS error display value scope sourcemap builtins syntax_tree parser_helpers platform_unicode
       platform_storage platform_native_stack)
zuv_test(evaluator
  SOURCES eval/test_evaluator_render.cpp eval/test_evaluator_expr.cpp
          eval/test_evaluator_calls.cpp eval/test_evaluator_loops.cpp
          eval/test_evaluator_messages.cpp eval/test_evaluator_sourcemap.cpp
          eval/test_evaluator_stack.cpp
  DEPS evaluator validator parser lexer)
