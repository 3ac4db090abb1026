// Resource images the host itself uses (the renderer names its own).
#ifndef ORBWEAVE_SAMPLE_RESOURCE_NAMES_H
#define ORBWEAVE_SAMPLE_RESOURCE_NAMES_H

// The label shown at the anchor, 100 x 30 points, reading "Hello World".
inline constexpr char kLabelImage[] = "hello_world_label.png";

#endif  // ORBWEAVE_SAMPLE_RESOURCE_NAMES_H
