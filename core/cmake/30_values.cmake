# Evaluation: runtime values and the builtin functions.
zuv_component(value SOURCES value.cpp DEPS error platform_number_text platform_json platform_yaml
  platform_storage platform_native_stack)
zuv_component(builtins SOURCES builtins.cpp
  DEPS value error platform_unicode platform_number_text platform_ordered_map)
zuv_test(value SOURCES eval/test_value.cpp DEPS value platform_json platform_yaml)
zuv_test(builtins SOURCES eval/test_builtins.cpp DEPS builtins)
