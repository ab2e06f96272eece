# Build settings compiled into the program through one generated header
# (generated/signalyard/settings.h). Values that must not live in the source as literals
# (pass phrases, public keys, identifiers) are cache variables here.
set(SIGNALYARD_APP_IDENTIFIER "com.norvath.signalyard" CACHE STRING "Application identifier (data folder name, credential services)")
# The program's version is the project version (CMakeLists.txt) and nothing else: the page, the
# update check and the package all read it from here. Not a cache variable, which a build
# folder would keep after the project version moved on.
set(SIGNALYARD_APP_VERSION "${PROJECT_VERSION}")

# Saved BRAIN credentials: the pass phrase whose SHA-256 keys the payload in brain_users, and
# the fixed nonce of the older payload form (read only). Stored payloads open only with the
# values that sealed them.
set(SIGNALYARD_BRAIN_CREDENTIAL_PASSPHRASE "quillmark-harbor::vault-spare-key::rev002" CACHE STRING "Pass phrase of the saved BRAIN credential payload")
set(SIGNALYARD_BRAIN_CREDENTIAL_LEGACY_NONCE "Nq7-harbor#2" CACHE STRING "12-byte nonce of the older BRAIN credential payload form")

# The BRAIN API and the BRAIN web platform (origins without a trailing slash). At run time the
# environment variables SIGNALYARD_BRAIN_API_URL and SIGNALYARD_BRAIN_WEB_ORIGIN override them.
set(SIGNALYARD_BRAIN_API_URL "https://api.worldquantbrain.com" CACHE STRING "BRAIN API base URL")
set(SIGNALYARD_BRAIN_WEB_ORIGIN "https://platform.worldquantbrain.com" CACHE STRING "BRAIN web platform origin")

# The page's "查看如何配置" link in the notification settings: a guide to Feishu's custom group
# bots. Passed to the page build (ui/src/lib/settings.js).
set(SIGNALYARD_FEISHU_HELP_URL "https://open.feishu.cn/document/client-docs/bot-v3/add-custom-bot" CACHE STRING "Help page of the notification settings")

# How long start-up waits, in all, on the credential store (a locked keyring may prompt and
# never answer). At run time SIGNALYARD_TEST_CREDENTIAL_STORE_WAIT_MS shortens it for tests.
set(SIGNALYARD_CREDENTIAL_STORE_STARTUP_WAIT_MS "10000" CACHE STRING "Start-up wait on the credential store, in milliseconds")

# The update service (its base URL ends in /api/app; SIGNALYARD_UPDATE_API_URL overrides it at
# run time), the DER SubjectPublicKeyInfo (Base64) of its RSA key, and the identifiers every
# query carries. The release build supplies the values left empty here; while any of them is
# empty the latest-version query fails before it sends anything.
set(SIGNALYARD_UPDATE_API_URL "" CACHE STRING "Update service base URL (https, path /api/app)")
set(SIGNALYARD_UPDATE_RSA_PUBLIC_KEY "" CACHE STRING "Update service RSA public key (Base64 DER SubjectPublicKeyInfo)")
set(SIGNALYARD_UPDATE_SYSTEM_ID "60" CACHE STRING "This program's identifier at the update service")
set(SIGNALYARD_UPDATE_TOKEN "" CACHE STRING "Token sent with update-service queries")
set(SIGNALYARD_UPDATE_OPERATOR_ID "" CACHE STRING "Operator id (decimal signed 64-bit) sent with update-service queries")
# Update packages: the minisign public key (Base64 of the two-line key text) that signs them,
# and the program that starts after an update has been installed.
set(SIGNALYARD_UPDATE_SIGNING_PUBLIC_KEY "" CACHE STRING "Update-signing minisign public key (Base64 of the key file text)")
set(SIGNALYARD_INSTALLED_PROGRAM "/usr/bin/signalyard" CACHE STRING "Path of the installed program, started after an update")

configure_file(${CMAKE_SOURCE_DIR}/src/common/settings.h.in ${CMAKE_BINARY_DIR}/generated/signalyard/settings.h @ONLY)
