# The Debian package (`cpack -G DEB` from the build folder): the program, its icons in the hicolor
# theme, the desktop entry, the AppStream metainfo, the manual page and, in the package only, the
# mark by which the update check knows a copy installed from it.
#
# Installed paths (prefix /usr):
#   bin/kestia-lumetra
#   share/applications/com.platform.terminal.desktop
#   share/metainfo/com.platform.terminal.metainfo.xml
#   share/icons/hicolor/scalable/apps/com.platform.terminal.svg
#   share/icons/hicolor/<N>x<N>/apps/com.platform.terminal.png
#   share/man/man1/kestia-lumetra.1.gz
#   share/doc/kestia-lumetra/copyright, changelog.gz
#   lib/kestia-lumetra/web-extensions/libkl-bridge.so   (loaded by the engine's web processes)
#   lib/kestia-lumetra/installed-from-deb        (the package only, never `cmake --install`)

set(KL_APP_ID "com.platform.terminal")
set(KL_PACKAGE_VENDOR "Kestia")
set(KL_PACKAGE_YEAR "2026")
set(KL_RELEASE_DATE "2026-12-13")
set(KL_RELEASE_DATE_RFC2822 "Sun, 13 Dec 2026 12:00:00 +0000")
set(KL_PACKAGE_MAINTAINER "Kestia Lumetra maintainers <maintainers@kestia.example>"
    CACHE STRING "The Debian package's Maintainer field: name <address>")
set(KL_ICON_SIZES 16 24 32 48 64 128 256 512)

# AppStream takes screenshots only as web addresses: by default the broker publishes
# packaging/screenshots/terminal.png under desktop/screenshots/ of its server.
set(KL_SCREENSHOT_URL "" CACHE STRING
    "Web address of packaging/screenshots/terminal.png for the AppStream metainfo; empty: desktop/screenshots/terminal.png on the default server")
set(kl_screenshot_url "${KL_SCREENSHOT_URL}")
if(NOT kl_screenshot_url)
  string(JSON kl_package_server GET "${kl_config}" server default)
  string(REGEX REPLACE "/+$" "" kl_package_server "${kl_package_server}")
  set(kl_screenshot_url "${kl_package_server}/desktop/screenshots/terminal.png")
endif()

set(kl_package_out "${CMAKE_BINARY_DIR}/package-files")

# Icons: every PNG size rendered from the project's SVG at build time.
find_program(KL_RSVG_CONVERT rsvg-convert)
find_program(KL_IMAGEMAGICK_CONVERT convert)
set(kl_icon_svg "${KL_SOURCE_DIR}/icons/logo.svg")
set(kl_icon_pngs "")
foreach(size IN LISTS KL_ICON_SIZES)
  set(png "${kl_package_out}/icons/${size}x${size}/${KL_APP_ID}.png")
  if(KL_RSVG_CONVERT)
    set(render "${KL_RSVG_CONVERT}" --width ${size} --height ${size} --output "${png}" "${kl_icon_svg}")
  elseif(KL_IMAGEMAGICK_CONVERT)
    set(render "${KL_IMAGEMAGICK_CONVERT}" -background none -density 1200 "${kl_icon_svg}"
               -resize ${size}x${size} "PNG32:${png}")
  else()
    message(FATAL_ERROR "rsvg-convert (librsvg2-bin) or ImageMagick is needed for the icons: "
                        "run scripts/install-deps.sh")
  endif()
  add_custom_command(OUTPUT "${png}"
                     COMMAND "${CMAKE_COMMAND}" -E make_directory "${kl_package_out}/icons/${size}x${size}"
                     COMMAND ${render}
                     DEPENDS "${kl_icon_svg}"
                     COMMENT "Rendering the ${size}x${size} icon"
                     VERBATIM)
  list(APPEND kl_icon_pngs "${png}")
endforeach()

# Text files with the version, dates and addresses filled in.
configure_file("${KL_SOURCE_DIR}/packaging/${KL_APP_ID}.metainfo.xml.in"
               "${kl_package_out}/${KL_APP_ID}.metainfo.xml" @ONLY)
configure_file("${KL_SOURCE_DIR}/packaging/copyright.in" "${kl_package_out}/copyright" @ONLY)
configure_file("${KL_SOURCE_DIR}/packaging/changelog.in" "${kl_package_out}/changelog" @ONLY)

# Debian ships the changelog and manual pages compressed, reproducibly (no name or time stamp).
set(kl_gzipped "")
foreach(pair IN ITEMS "${kl_package_out}/changelog|${kl_package_out}/changelog.gz"
                      "${KL_SOURCE_DIR}/packaging/kestia-lumetra.1|${kl_package_out}/kestia-lumetra.1.gz")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 plain)
  list(GET pair 1 packed)
  add_custom_command(OUTPUT "${packed}"
                     COMMAND sh -c "gzip -9n -c \"$0\" > \"$1\"" "${plain}" "${packed}"
                     DEPENDS "${plain}"
                     VERBATIM)
  list(APPEND kl_gzipped "${packed}")
endforeach()

add_custom_target(kl_package_files ALL DEPENDS ${kl_icon_pngs} ${kl_gzipped})

# Install rules. `install` builds nothing itself (cpack neither): build kestia-lumetra (which
# builds its web-process extension) and kl_package_files first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS kestia-lumetra RUNTIME DESTINATION bin COMPONENT shell)
# The program finds it from its own place: bin/../lib/kestia-lumetra/web-extensions.
install(TARGETS kl_bridge_extension LIBRARY DESTINATION lib/kestia-lumetra/web-extensions
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT shell)
install(FILES "${kl_icon_svg}" DESTINATION share/icons/hicolor/scalable/apps
        RENAME "${KL_APP_ID}.svg" COMPONENT shell)
foreach(size IN LISTS KL_ICON_SIZES)
  install(FILES "${kl_package_out}/icons/${size}x${size}/${KL_APP_ID}.png"
          DESTINATION share/icons/hicolor/${size}x${size}/apps COMPONENT shell)
endforeach()
install(FILES "${KL_SOURCE_DIR}/packaging/${KL_APP_ID}.desktop" DESTINATION share/applications
        COMPONENT shell)
install(FILES "${kl_package_out}/${KL_APP_ID}.metainfo.xml" DESTINATION share/metainfo
        COMPONENT shell)
install(FILES "${kl_package_out}/kestia-lumetra.1.gz" DESTINATION share/man/man1 COMPONENT shell)
install(FILES "${kl_package_out}/copyright" "${kl_package_out}/changelog.gz"
        DESTINATION share/doc/kestia-lumetra COMPONENT shell)
# The mark: only the Debian package carries it, so a copy installed any other way (cmake --install
# into /usr/local, a copied binary) never asks for the Debian package.
install(FILES "${KL_SOURCE_DIR}/packaging/installed-from-deb" DESTINATION lib/kestia-lumetra
        COMPONENT deb_mark EXCLUDE_FROM_ALL)

# CPack: one .deb holding both components.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestia-lumetra)
set(CPACK_PACKAGE_VENDOR "${KL_PACKAGE_VENDOR}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${KL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "broker's web trading terminal in a native window")
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Kestia Lumetra opens the broker's web trading terminal in a native desktop\n"
  "window. It chooses which of the broker's trusted servers answers and shows\n"
  "its own page while none does.\n"
  "\n"
  "The terminal can save sign-in credentials in the system's secret store,\n"
  "export statements into the Documents folder and show desktop notices.")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL shell deb_mark)
set(CPACK_DEBIAN_PACKAGE_NAME kestia-lumetra)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded at the first HTTP exchange rather than linked, so dpkg-shlibdeps does not see it; 7.85
# is the first version that takes CURLOPT_PROTOCOLS_STR.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.85.0)")
# Spell-checking in the pages' languages uses the system's Hunspell dictionaries.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "hunspell-en-us | hunspell-dictionary")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)

if(KL_TESTS)
  # One cpack run per ctest run: package.build makes the .deb, the other tests read it.
  set(kl_package_test_dir "${CMAKE_BINARY_DIR}/package-test")
  add_test(NAME package.build
           COMMAND bash "${KL_SOURCE_DIR}/tests/package/build_package.sh" "${CMAKE_COMMAND}"
                   "${CMAKE_CPACK_COMMAND}" "${CMAKE_BINARY_DIR}" "${kl_package_test_dir}")
  set_tests_properties(package.build PROPERTIES TIMEOUT 600 LABELS package FIXTURES_SETUP kl_deb)
  foreach(name IN ITEMS Files Control DesktopEntry AppStream Lintian InstallWithoutPackage WindowClass)
    add_test(NAME package.${name}
             COMMAND /usr/bin/python3 -m unittest -v test_package.${name}Test
             WORKING_DIRECTORY "${KL_SOURCE_DIR}/tests/package")
    set_tests_properties(package.${name} PROPERTIES
      TIMEOUT 180
      LABELS package
      FIXTURES_REQUIRED kl_deb
      ENVIRONMENT "KL_PACKAGE_DIR=${kl_package_test_dir};KL_BUILD_DIR=${CMAKE_BINARY_DIR};KL_SOURCE_DIR=${KL_SOURCE_DIR};PYTHONDONTWRITEBYTECODE=1")
  endforeach()
endif()
