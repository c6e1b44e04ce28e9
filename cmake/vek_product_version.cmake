# The product's version as a header of the build (vek_product_version.h), from the
# project's version: the one place it is written. Programs and modules that
# print or report it link the interface target vek_product_version.
configure_file(${CMAKE_CURRENT_LIST_DIR}/vek_product_version.h.in
               ${CMAKE_BINARY_DIR}/generated/vek_product_version.h @ONLY)
add_library(vek_product_version INTERFACE)
target_include_directories(vek_product_version INTERFACE ${CMAKE_BINARY_DIR}/generated)
