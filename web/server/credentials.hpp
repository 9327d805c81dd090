// Binds the login to the device: the device serial read from the kernel, the
// credential file that names that serial and the password provisioning
// scheme (created once, never replaced), and the administrator password read
// from the service manager's credential directory. Every failure throws; the
// server's start-up turns it into a message and exit status 1, so the server
// never serves without a verified credential file and a password.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace orvex_web::web {

// The scheme tag stored in the credential file: the password comes from the
// service manager's credential directory and is held as a SHA-256 digest.
inline constexpr const char *kCredentialScheme = "service-credential-directory/sha256";
// The name of the password inside $CREDENTIALS_DIRECTORY.
inline constexpr const char *kPasswordCredential = "orvex-web-admin-password";
inline constexpr size_t kPasswordMax = 128;

// Trimmed, lower-cased serial; HttpError 503 when not [a-z0-9_-]{8,64} or all "0".
std::string normalizeSerial(const std::string &text);
// The first usable of the kernel's three serial sources.
std::string deviceSerial();
// Publishes `json` as `file` inside its (opened) directory, never replacing an
// existing file.
void credentials(const std::filesystem::path &file, int directoryFd, const std::string &json);
// The whole start-up check: serial, private directory (created when
// missing), the file published when missing, then verified against this
// device and scheme. Returns the serial.
std::string verifyCredentialFile(const std::filesystem::path &file);
// The administrator password from $CREDENTIALS_DIRECTORY: a private regular
// file of the server's user, at most 128 bytes, one trailing line feed
// removed, not empty. The caller wipes the returned text after hashing.
std::string readAdminPassword();

}  // namespace orvex_web::web
