// Protection of small secrets for the current user: they are encrypted under
// a random key of the user's own, kept in a file only the user can read.
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace platform {

// The protected form of `secret`; empty when the user's key cannot be made.
QByteArray ProtectData(const QByteArray &secret);
// The secret back; empty optional when the blob is not ours, was altered or
// the user's key is gone.
std::optional<QByteArray> UnprotectData(const QByteArray &blob);

// The file that holds the user's key (in the configuration folder).
QString ProtectionKeyPath();

} // namespace platform
