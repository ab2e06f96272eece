# Build settings compiled into the program through one generated header
# (generated/signalyard/settings.h). Values that must not live in the source as literals
# (pass phrases, public keys, identifiers) are cache variables here.
set(SIGNALYARD_APP_IDENTIFIER "com.norvath.signalyard" CACHE STRING "Application identifier (data folder name, credential services)")
set(SIGNALYARD_APP_VERSION "${PROJECT_VERSION}" CACHE STRING "Application version shown to the page")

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

configure_file(${CMAKE_SOURCE_DIR}/src/common/settings.h.in ${CMAKE_BINARY_DIR}/generated/signalyard/settings.h @ONLY)
