# The secondary-processor kernel table: the host tool turns the kernel files
# of this folder into one generated source of pxk_data.
if(NOT TARGET OpenSSL::Crypto)
  find_package(OpenSSL REQUIRED)
endif()
set(corvel_dir ${CMAKE_CURRENT_SOURCE_DIR}/corvel)
set(corvel_kernel_files brasko_flash_kernel.bin dulmar_flash_kernel.bin fennet_flash_kernel.bin
                        memtest_kernel.bin)
list(TRANSFORM corvel_kernel_files PREPEND ${corvel_dir}/)
set(corvel_table ${CMAKE_CURRENT_BINARY_DIR}/corvel_kernels.cc)
add_executable(pxk-corvel-kernels ${corvel_dir}/corvel_kernels_gen.cc)
target_link_libraries(pxk-corvel-kernels PRIVATE OpenSSL::Crypto)
add_custom_command(
  OUTPUT ${corvel_table}
  COMMAND pxk-corvel-kernels ${corvel_dir} ${corvel_table}
  DEPENDS pxk-corvel-kernels ${corvel_kernel_files}
  COMMENT "Writing the secondary-processor kernel table")
target_sources(pxk_data PRIVATE ${corvel_table})

# Rewrites the placeholder kernel files in data/corvel (not run by the build).
add_custom_target(regenerate-corvel-kernels
  COMMAND pxk-corvel-kernels --placeholder ${corvel_dir}
  DEPENDS pxk-corvel-kernels
  COMMENT "Writing placeholder secondary-processor kernels into data/corvel")
