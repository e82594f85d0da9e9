#pragma once

#include "Platform/Desktop/ComputerName.h"

namespace platform {

// Answers with the name a test set (empty: the system knows none).
class FakeComputerName final : public ComputerName {
public:
    QString name;

    QString localizedName() override { return name; }
};

} // namespace platform
