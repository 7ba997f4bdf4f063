#pragma once
// Raised when WMI reports that it does not support an enumeration (an unknown class,
// an unsupported or invalid operation), so that a caller can treat the missing class
// as an absent feature rather than as an error. Nothing is logged for it.
#include "common/QuorlanException.h"

class CWMINotSupported : public CQuorlanException {
public:
    ~CWMINotSupported() override = default;
    const char* what() const noexcept override { return "CWMINotSupported"; }
};
