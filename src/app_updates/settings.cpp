/*
 * Copies the build-time constants into the settings structures that the update code takes.
 */
#include "app_updates/settings.h"

#include "signalyard/settings.h"

namespace signalyard::app_updates {

UpdateServiceSettings build_update_service_settings() {
  return {settings::kUpdateRsaPublicKey, settings::kUpdateSystemId, settings::kUpdateToken,
          settings::kUpdateOperatorId};
}

// Fields not set here keep their defaults: empty download root, no extra certificates, null
// installer and the 60-second manifest limit.
UpdaterSettings build_updater_settings() {
  UpdaterSettings out;
  out.signing_public_key = settings::kUpdateSigningPublicKey;
  out.running_version = settings::kAppVersion;
  out.installed_program = settings::kInstalledProgram;
  return out;
}

}  // namespace signalyard::app_updates
