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

// Thrown when a file's header is not that of a model file this kit reads; the
// message says why, in words for the person who chose the file.
class ModelHeaderError : public std::runtime_error {
 public:
  explicit ModelHeaderError(const std::string& what) : std::runtime_error(what) {}
};

// The header of a file that is not a model file at all (the archive signature
// is not there): some other file, such as the PNG photograph a model is made
// from.
class NotAModelFileError : public ModelHeaderError {
 public:
  NotAModelFileError()
      : ModelHeaderError(
            "the file is not an image target model: it does not begin with a model file's header (make_target_model "
            "makes a model file from a photograph)") {}
};

#endif  // ORBWEAVE_TARGETS_MODEL_FORMAT_ERROR_H
