# The project's warnings, set on each of its own targets rather than for the whole directory tree,
# so that a target with needs of its own (the fault library, built plain as C) says so itself.
set(WH_WARNINGS -Wall -Wextra -Wshadow)
if(WH_WERROR)
    list(APPEND WH_WARNINGS -Werror)
endif()

# wh_apply_warnings(DIRECTORY): every library and program defined in DIRECTORY and below it gets
# WH_WARNINGS, unless it sets WH_OWN_WARNINGS.
function(wh_apply_warnings directory)
    get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        get_target_property(own ${target} WH_OWN_WARNINGS)
        if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$" AND NOT own)
            target_compile_options(${target} PRIVATE ${WH_WARNINGS})
        endif()
    endforeach()
    get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
    foreach(subdirectory IN LISTS subdirectories)
        wh_apply_warnings(${subdirectory})
    endforeach()
endfunction()
