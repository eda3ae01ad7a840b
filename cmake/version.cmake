# managerVersion: "menu-" + build date + "-" + seven hex digits of the source revision. Both are
# taken each time the build runs, not when it is configured: a build tree reused on a later day or
# after a commit reports the day and commit it was built on, and the update compares managers by
# that date. The target runs on every build; what depends on its files rebuilds only when they
# change.
set(KORVO_VERSION_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/stamp_version.cmake)
# The tree whose revision is stamped, also when the project is built inside another (bench/).
get_filename_component(KORVO_VERSION_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

# korvo_add_version_stamp(<target> <header> [RC_TEMPLATE <template> RC_OUTPUT <script>])
function(korvo_add_version_stamp target header)
  cmake_parse_arguments(arg "" "RC_TEMPLATE;RC_OUTPUT" "" ${ARGN})
  set(outputs ${header})
  set(rc_args)
  if(arg_RC_TEMPLATE)
    list(APPEND outputs ${arg_RC_OUTPUT})
    set(rc_args -DKORVO_RC_TEMPLATE=${arg_RC_TEMPLATE} -DKORVO_RC_OUTPUT=${arg_RC_OUTPUT})
  endif()
  add_custom_target(${target}
    COMMAND ${CMAKE_COMMAND} -DKORVO_SOURCE_DIR=${KORVO_VERSION_SOURCE_DIR} -DKORVO_VERSION_HEADER=${header} ${rc_args}
            -P ${KORVO_VERSION_SCRIPT}
    BYPRODUCTS ${outputs}
    VERBATIM)
endfunction()
