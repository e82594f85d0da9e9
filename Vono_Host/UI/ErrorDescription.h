#pragma once

#include "HarbentAccount/HarbentError.h"
#include "Vono_Host/App/AuthService.h"
#include "Vono_Host/Core/HostError.h"

#include <QString>

#include <exception>

namespace vono::ui {

// What a person reads about a failure: the error's own user-facing text where it has one.
inline QString localizedDescription(const std::exception &error)
{
    if (const auto *e = dynamic_cast<const harbent::HarbentError *>(&error))
        return e->errorDescription();
    if (const auto *e = dynamic_cast<const AuthError *>(&error))
        return e->errorDescription();
    if (const auto *e = dynamic_cast<const HostError *>(&error))
        return e->description();
    return QString::fromUtf8(error.what());
}

// What the log keeps: the error's full technical description.
inline QString fullDescription(const std::exception &error)
{
    return QString::fromUtf8(error.what());
}

} // namespace vono::ui
