// The program's error hierarchy: every user-facing message is carried unchanged in what().
#pragma once

#include <stdexcept>
#include <string>

namespace corvane {

// An invalid value supplied from outside (configuration, user input); the message is for the user.
class ValidationError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A required key is missing; the message is the key's name in single quotes.
class KeyError : public std::out_of_range {
public:
    using std::out_of_range::out_of_range;
};

// A value of the wrong kind where a specific kind was required.
class TypeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Broken internal state or an operation in the wrong order.
using RuntimeError = std::runtime_error;

// A wait that reached its deadline.
class TimeoutError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace corvane
