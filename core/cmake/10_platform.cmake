# Platform services: Unicode, number text, the JSON value model, the
# insertion-ordered map, the allocation helpers, the process's secrets and
# the native stack guard.

zuv_component(platform_unicode SOURCES platform/unicode.cpp LIBS PkgConfig::ICU_UC)
zuv_component(platform_number_text SOURCES platform/number_text.cpp)
zuv_component(platform_json SOURCES platform/json.cpp
  DEPS platform_unicode platform_number_text platform_storage platform_native_stack)
zuv_component(platform_ordered_map)
zuv_component(platform_storage)
zuv_component(platform_secret SOURCES platform/secret.cpp)
zuv_component(platform_native_stack SOURCES platform/native_stack.cpp)

zuv_test(platform_unicode SOURCES platform/test_unicode.cpp DEPS platform_unicode)
zuv_test(platform_number_text SOURCES platform/test_number_text.cpp DEPS platform_number_text)
zuv_test(platform_json SOURCES platform/test_json.cpp DEPS platform_json)
zuv_test(platform_ordered_map SOURCES platform/test_ordered_map.cpp DEPS platform_ordered_map)
zuv_test(platform_storage SOURCES platform/test_storage.cpp DEPS platform_storage)
zuv_test(platform_secret SOURCES platform/test_secret.cpp DEPS platform_secret)
zuv_test(platform_native_stack SOURCES platform/test_native_stack.cpp DEPS platform_native_stack)
