// The error of a model file whose records break the format's limits.
#ifndef ORBWEAVE_TARGETS_MODEL_FORMAT_ERROR_H
#define ORBWEAVE_TARGETS_MODEL_FORMAT_ERROR_H

#include <stdexcept>
#include <string>

// Thrown while a model file is read when a value the archive accepted is
// outside what the model allows (an index naming nothing, a tree that is not a
// tree, a size that is out of range); the message names the rule. Errors of
// the archive itself (truncation, integers too wide, a bad header) keep the
// archive's own exceptions.
class ModelFormatError : public std::runtime_error {
 public:
  explicit ModelFormatError(const std::string& what) : std::runtime_error("model file: " + what) {}
};

#endif  // ORBWEAVE_TARGETS_MODEL_FORMAT_ERROR_H
