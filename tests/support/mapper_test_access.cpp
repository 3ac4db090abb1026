/*
 * Lets tests reach data members of Mapper whatever access the class grants them. It rests on a C++
 * rule: access is not checked for names used as arguments of an explicit template instantiation.
 * Each field has a tag type with a static member pointer, which starts as null and is filled in
 * during static initialisation by the Take instantiated for that tag. A test then applies the
 * pointer to a mapper object to get at the field.
 */
#include "tests/support/mapper_test_access.h"

namespace slam {
namespace mapper_test_access {

namespace {

// Explicitly instantiated once per field below: its static member's
// initialisation, before main, stores the pointer in the field's tag.
template <typename Tag, typename Tag::Pointer field>
struct Take {
  // Nobody reads this flag. It exists because an explicit instantiation also instantiates the
  // static members, so its initialiser runs even though the flag is unused.
  static const bool taken;
};

// The comma expression does the work through its assignment and then yields true. The order
// relative to other dynamic initialisation is not fixed, so the pointers must not be used by
// initialisers of other globals, which might still find null.
template <typename Tag, typename Tag::Pointer field>
const bool Take<Tag, field>::taken = (Tag::pointer = field, true);

}  // namespace

// A null constant is set during constant initialisation, before any dynamic initialisation, so
// this line cannot wipe out the pointer that Take stores.
settings_tag::Pointer settings_tag::pointer = nullptr;
// The field must fit the tag's Pointer type, so renaming the field or changing its type stops the
// build here until the tag follows.
template struct Take<settings_tag, &Mapper::settings_>;
// Each field needs its own tag even where two have the same type, because the tag is what holds
// the pointer. A further field takes a tag type and a pair of lines like these.
new_keyframe_overlap_threshold_tag::Pointer new_keyframe_overlap_threshold_tag::pointer = nullptr;
template struct Take<new_keyframe_overlap_threshold_tag, &Mapper::new_keyframe_overlap_threshold_>;
max_keyframe_queue_size_tag::Pointer max_keyframe_queue_size_tag::pointer = nullptr;
template struct Take<max_keyframe_queue_size_tag, &Mapper::max_keyframe_queue_size_>;
stop_after_n_keyframes_tag::Pointer stop_after_n_keyframes_tag::pointer = nullptr;
template struct Take<stop_after_n_keyframes_tag, &Mapper::stop_after_n_keyframes_>;
stereo_initializing_tag::Pointer stereo_initializing_tag::pointer = nullptr;
template struct Take<stereo_initializing_tag, &Mapper::stereo_initializing_>;
current_mode_tag::Pointer current_mode_tag::pointer = nullptr;
template struct Take<current_mode_tag, &Mapper::current_mode_>;
running_tag::Pointer running_tag::pointer = nullptr;
template struct Take<running_tag, &Mapper::running_>;
keyframe_added_tag::Pointer keyframe_added_tag::pointer = nullptr;
template struct Take<keyframe_added_tag, &Mapper::keyframe_added_>;
last_frame_tag::Pointer last_frame_tag::pointer = nullptr;
template struct Take<last_frame_tag, &Mapper::last_frame_>;
tracker_mode_point_bound_tag::Pointer tracker_mode_point_bound_tag::pointer = nullptr;
template struct Take<tracker_mode_point_bound_tag, &Mapper::tracker_mode_point_bound_>;
status_tag::Pointer status_tag::pointer = nullptr;
template struct Take<status_tag, &Mapper::status_>;
local_ba_pending_tag::Pointer local_ba_pending_tag::pointer = nullptr;
template struct Take<local_ba_pending_tag, &Mapper::local_ba_pending_>;
big_local_ba_pending_tag::Pointer big_local_ba_pending_tag::pointer = nullptr;
template struct Take<big_local_ba_pending_tag, &Mapper::big_local_ba_pending_>;
global_ba_pending_tag::Pointer global_ba_pending_tag::pointer = nullptr;
template struct Take<global_ba_pending_tag, &Mapper::global_ba_pending_>;
previous_keyframe_id_tag::Pointer previous_keyframe_id_tag::pointer = nullptr;
template struct Take<previous_keyframe_id_tag, &Mapper::previous_keyframe_id_>;
culling_start_tag::Pointer culling_start_tag::pointer = nullptr;
template struct Take<culling_start_tag, &Mapper::culling_start_>;
culling_cursor_tag::Pointer culling_cursor_tag::pointer = nullptr;
template struct Take<culling_cursor_tag, &Mapper::culling_cursor_>;
unadjusted_keyframes_tag::Pointer unadjusted_keyframes_tag::pointer = nullptr;
template struct Take<unadjusted_keyframes_tag, &Mapper::unadjusted_keyframes_>;
relocalizer_backlog_tag::Pointer relocalizer_backlog_tag::pointer = nullptr;
template struct Take<relocalizer_backlog_tag, &Mapper::relocalizer_backlog_>;
generator_tag::Pointer generator_tag::pointer = nullptr;
template struct Take<generator_tag, &Mapper::generator_>;
map_registry_tag::Pointer map_registry_tag::pointer = nullptr;
template struct Take<map_registry_tag, &Mapper::map_registry_>;
pyramid_registry_tag::Pointer pyramid_registry_tag::pointer = nullptr;
template struct Take<pyramid_registry_tag, &Mapper::pyramid_registry_>;
histogram_registry_tag::Pointer histogram_registry_tag::pointer = nullptr;
template struct Take<histogram_registry_tag, &Mapper::histogram_registry_>;
thread_tag::Pointer thread_tag::pointer = nullptr;
template struct Take<thread_tag, &Mapper::thread_>;
working_map_tag::Pointer working_map_tag::pointer = nullptr;
template struct Take<working_map_tag, &Mapper::working_map_>;
// A member pointer gives the field itself and not a copy, so writing through it changes the
// mapper's own state. Nothing here takes a lock; a test that touches a field while another thread
// uses it has to arrange that itself.
update_mutex_tag::Pointer update_mutex_tag::pointer = nullptr;
template struct Take<update_mutex_tag, &Mapper::update_mutex_>;
outlier_queue_tag::Pointer outlier_queue_tag::pointer = nullptr;
template struct Take<outlier_queue_tag, &Mapper::outlier_queue_>;
normal_queue_tag::Pointer normal_queue_tag::pointer = nullptr;
template struct Take<normal_queue_tag, &Mapper::normal_queue_>;
observation_queue_tag::Pointer observation_queue_tag::pointer = nullptr;
template struct Take<observation_queue_tag, &Mapper::observation_queue_>;
// These are the single definitions of the pointers, shared by all the code that uses the tags;
// defining one again in another source file would break the link.
keyframe_queue_tag::Pointer keyframe_queue_tag::pointer = nullptr;
template struct Take<keyframe_queue_tag, &Mapper::keyframe_queue_>;

}  // namespace mapper_test_access
}  // namespace slam
