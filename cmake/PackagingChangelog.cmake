# Writes the Debian package's changelog (gzip -9n, as policy asks) for CPACK_PACKAGE_VERSION.
# Included by the configuration and, through CPACK_PROJECT_CONFIG_FILE, by cpack before it
# installs into the package, so a version given to cpack (-D CPACK_PACKAGE_VERSION=...) is the
# one the changelog names. The date honours SOURCE_DATE_EPOCH.
string(TIMESTAMP sy_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
get_filename_component(sy_changelog_dir "${CPACK_SY_CHANGELOG}" DIRECTORY)
file(MAKE_DIRECTORY "${sy_changelog_dir}")
file(WRITE "${sy_changelog_dir}/changelog"
     "${CPACK_PACKAGE_NAME} (${CPACK_PACKAGE_VERSION}) stable; urgency=medium\n\n"
     "  * Release ${CPACK_PACKAGE_VERSION}.\n\n"
     " -- ${CPACK_PACKAGE_CONTACT}  ${sy_changelog_date}\n")
execute_process(COMMAND gzip -9nf "${sy_changelog_dir}/changelog" RESULT_VARIABLE sy_gzip)
if(NOT sy_gzip EQUAL 0)
  message(FATAL_ERROR "could not compress ${sy_changelog_dir}/changelog")
endif()
