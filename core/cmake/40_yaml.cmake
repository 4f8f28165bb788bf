# Modules: the YAML value layer over libyaml, and frontmatter reading,
# merging and writing back.
zuv_component(platform_yaml SOURCES platform/yaml.cpp
  DEPS platform_number_text platform_secret platform_native_stack LIBS PkgConfig::YAML)
zuv_component(frontmatter SOURCES frontmatter.cpp
  DEPS platform_yaml error syntax_tree parser_helpers platform_unicode
       platform_native_stack)
zuv_test(yaml SOURCES modules/test_yaml.cpp DEPS platform_yaml)
zuv_test(frontmatter SOURCES modules/test_frontmatter.cpp DEPS frontmatter)
