# Modules: the source loaders (file system and virtual module map) and the
# display paths of sources.
zuv_component(source_path SOURCES source_path.cpp source_loader.cpp DEPS error platform_unicode)
zuv_test(source_path SOURCES modules/test_source_path.cpp DEPS source_path)
zuv_test(loaders SOURCES modules/test_loaders.cpp DEPS source_path)
