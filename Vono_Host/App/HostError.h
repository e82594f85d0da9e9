#pragma once
#include "Vono_Host/Core/HostError.h" // moved; kept until the session engine includes the new path
