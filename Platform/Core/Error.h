#pragma once

#include <QString>

namespace platform {

// What a platform call reports when it fails: a domain naming the layer's family of codes, the
// code within it, and a description a user can read after a caller's fixed prefix.
struct Error {
    QString domain;
    int code = 0;
    QString description;

    bool operator==(const Error &) const = default;
};

} // namespace platform
