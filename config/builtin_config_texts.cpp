// The built-in configuration texts: the base text "Orbweave" and one text per
// device model, in the configuration-text syntax. Device texts override the base
// values that differ on that device (camera intrinsics above all) and tune the
// mapper to the device's speed and memory.
#include "config/builtin_config.h"

namespace slam {

namespace {

// The iPad 2 family (machine names iPad2,1 to iPad2,4) and the iPad Mini (iPad2,5
// to iPad2,7) share one machine family but not one camera.
const char* const kIPad2Text = R"conf(# iPad 2

[orbweave]
device_supported = 1

[vision]
camera_parameters = 1.22437572958131;0;1.33333333333333;0.503291820665282;0.514136575280172
)conf";

// Registered below under iPad2,5 to iPad2,7 and kept to the values that set these models apart
// from the rest of the family. For "iPad2,5" the derived names run iOS, iPad, iPad2, iPad2,5 and
// then their SDK_ forms, so this text is loaded after "Orbweave_iPad2" and its camera parameters
// replace those of the base text. Tracker and mapper settings still come from the family text,
// such as keyframe_culling_threshold = 200; a value added here would override the family's for
// these three models, unless "Orbweave_SDK_iPad2", loaded later still, sets the same key.
const char* const kIPadMiniText = R"conf(# iPad Mini

[orbweave]
device_supported = 1

[vision]
camera_parameters = 0.9244;0;1.333;0.5;0.5
)conf";

}  // namespace

// Deliberately never deleted (see builtin_config.h).
const std::map<std::string, std::string>& builtin_config_texts = *new const std::map<std::string, std::string>{
    {"Orbweave", R"conf([slam.planar_object_finder]
search_strategies = [slam.planar_object_finder]
blur_search_image = 0
search_corners = 800
[vision]
find_homography_ransac.num_hypotheses = 100,[slam.planar_object_finder]
blur_search_image = 1
search_corners = 600
[vision]
find_homography_ransac.num_hypotheses = 200,[slam.planar_object_finder]
blur_search_image = 1
search_corners = 800
[vision]
find_homography_ransac.num_hypotheses = 100,[slam.planar_object_finder]
blur_search_image = 0
search_corners = 800
bin_priority_queue.min_elements_per_target = 10,[slam.planar_object_finder]
blur_search_image = 0
search_corners = 1600
[vision]
find_homography_ransac.num_hypotheses = 500
num_fast_strategies = 2
track_per_frame = 15

[bundleadjuster]
lambda = 0.001
lambda_factor = 2.0
max_iterations = 20
point_convergence_threshold = 0.000001
camera_pos_convergence_threshold = 0.000001
camera_rot_convergence_threshold = 0.0000001
focal_convergence_threshold = 0.01

[slam.tv]
num_neighbours = 40
confidence_threshold = 0.8
min_search_scale_factor = 1
search_scale_factor = 8

[slam.tracker]
ssd_threshold = 32768

[slam.mapper]
new_keyframe_overlap_threshold = 0.2
max_keyframe_queue_size = 3
reference_scale = 0.1
keyframe_culling_threshold = 40
force_global_bundleadjust_threshold = 40
measurement_culling_threshold = -1
local_bundleadjustment_threshold = 10
max_unadjusted_keyframes = 5
nearest_keyframe_min_overlap = 0.25
init_bundleadjuster_reruns = 10
min_points_in_map = 8
force_local_ba_after_new_keyframe = 1
epipolar_ssd_threshold = 30000
epipolar_ssd_const_term_threshold = 1600
epipolar_validation_const_term_threshold = 2000
epipolar_validation_relative_threshold = 0.8
epipolar_validation_ssd_threshold = 25000
find_point_const_term_threshold = 1000
find_point_relative_threshold = 0.8
find_point_ssd_threshold = 15000
num_keyframes_local_bundleadjust = 4
num_keyframes_big_local_bundleadjust = 6
num_fix_keyframes_local_bundleadjust = 4
num_fix_keyframes_big_local_bundleadjust = 5
num_cached_corners_keyframes = 5
force_big_local_bundleadjust_threshold = 40
should_run_big_local_bundleadjustment = 0
should_run_global_bundleadjustment = 0
max_size = 40000

[slam.mapper.tracker_mode]
num_keyframes_local_bundleadjust = 2
max_size = 50000

[slam]
planar_tracking_strategy = onekeyframe
merge_points = 1

# Default camera parameters; the device texts override them.
[vision]
camera_parameters = 1.07215627486307;0.000197018211308926;1.3370000000;0.4904834000;0.4815242000
)conf"},
    {"Orbweave_GT-I9100", R"conf(# Samsung GT-I9100 (Galaxy S2)

[vision]
camera_parameters = 0.867991;0;1.33298;0.503561;0.501954

[slam.mapper]
keyframe_culling_threshold = 70
force_global_bundleadjust_threshold = 80
local_bundleadjustment_threshold = 20
num_keyframes_local_bundleadjust = 12
new_keyframe_overlap_threshold = 0.2

[slam.tracker]
min_final_pose_update_iterations = 15
)conf"},
    {"Orbweave_GT-N7000", R"conf(# Samsung GT-N7000 (Galaxy Note)

[vision]
camera_parameters = 0.904107;0;1.33049;0.488288;0.495277

[slam.mapper]
keyframe_culling_threshold = 70
force_global_bundleadjust_threshold = 80
local_bundleadjustment_threshold = 20
num_keyframes_local_bundleadjust = 12
new_keyframe_overlap_threshold = 0.2

[slam.tracker]
min_final_pose_update_iterations = 15
)conf"},
    {"Orbweave_iPad2,1", kIPad2Text},
    {"Orbweave_iPad2,2", kIPad2Text},
    {"Orbweave_iPad2,3", kIPad2Text},
    {"Orbweave_iPad2,4", kIPad2Text},
    {"Orbweave_iPad2,5", kIPadMiniText},
    {"Orbweave_iPad2,6", kIPadMiniText},
    {"Orbweave_iPad2,7", kIPadMiniText},
    {"Orbweave_iPad2", R"conf(# iPad 2

[slam.tracker]
apply_local_uniqueness_weighing = 0
local_uniqueness_threshold = 1.0
min_final_pose_update_iterations = 16

[slam]
high_foreground_priority = 1
planar_tracking_strategy = continuous
merge_points = 0
device_motion_available = 1

[slam.mapper]
num_keyframes_big_local_bundleadjust = 16
keyframe_culling_threshold = 200
should_run_big_local_bundleadjustment = 1
should_run_global_bundleadjustment = 0
force_big_local_bundleadjust_threshold = 120
max_size = 40000

[slam.mapper.tracker_mode]
max_size = 44000

[tilemoor]
max_world_triangles = 200000
)conf"},
    {"Orbweave_iPad3", R"conf(# iPad 3

[orbweave]
device_supported = 1

[vision]
camera_parameters = 0.9885;0;1.3333333;0.5;0.5

[slam.tracker]
min_final_pose_update_iterations = 15

[slam]
high_foreground_priority = 1
planar_tracking_strategy = continuous
device_motion_available = 1

[slam.mapper]
keyframe_culling_threshold = 200
should_run_big_local_bundleadjustment = 1
should_run_global_bundleadjustment = 0
num_keyframes_big_local_bundleadjust = 18
force_big_local_bundleadjust_threshold = 200
max_size = 140000

[slam.mapper.tracker_mode]
max_size = 150000
)conf"},
    {"Orbweave_iPhone2,1", R"conf(# iPhone 3GS

[orbweave]
device_supported = 1

[vision]
camera_parameters = 1.07215627486307;0.000197018211308926;1.3370000000;0.4904834000;0.4815242000

[slam]
max_fps = 10
scan_for_planar_objects_skip_frame = 0
high_foreground_priority = 0
continuous_autofocus = 0
resolution = 352x288
planar_tracking_strategy = onekeyframe

[slam.tracker]
max_track_total = 50
max_track_per_scale = 20
min_search_scale = 0

[slam.planar_object_finder]
track_per_frame = 15

[tilemoor]
max_world_triangles = 50000
)conf"},
    {"Orbweave_iPhone3", R"conf(# iPhone 4

[orbweave]
device_supported = 1

[vision]
camera_parameters = 0.964043715214422;0.000243542541275513;1.3370003945;0.4988408000;0.5009234000

[slam]
max_fps = 10
scan_for_planar_objects_skip_frame = 1
high_foreground_priority = 0
continuous_autofocus = 0
resolution = 352x288
planar_tracking_strategy = onekeyframe
device_motion_available = 1

[slam.tracker]
max_track_total = 50
max_track_per_scale = 20
min_search_scale = 0
min_final_pose_update_iterations = 10

[slam.mapper]
force_big_local_bundleadjust_threshold = 40

[blockhaven]
max_world_triangles = 150000

[slam.mapper]
keyframe_culling_threshold = 150
max_size = 25000
tracker_mode.max_size = 29000
)conf"},
    {"Orbweave_iPhone4", R"conf(# iPhone 4S

[orbweave]
device_supported = 1

[vision]
camera_parameters = 0.99532;0;1.33766;0.498363;0.509004

[slam]
max_fps = 30
scan_for_planar_objects_skip_frame = 0
high_foreground_priority = 1
continuous_autofocus = 1
bundleadjust_focus = 0
resolution = 352x288
planar_tracking_strategy = continuous
device_motion_available = 1

[slam.mapper]
keyframe_culling_threshold = 150
max_size = 25000
tracker_mode.max_size = 29000

[slam.tracker]
max_track_total = 120
max_track_per_scale = 40
min_search_scale = 0

[blockhaven]
max_world_triangles = 200000
)conf"},
    {"Orbweave_iPhone5", R"conf(# iPhone 5

[orbweave]
device_supported = 1

[vision]
camera_parameters = 0.940662110694414;0;1.33755020489967;0.500709675772277;0.508641163461963

[slam.tracker]
min_final_pose_update_iterations = 16

[slam]
continuous_autofocus = 1
high_foreground_priority = 1
planar_tracking_strategy = continuous
resolution = 480x360
merge_points = 0
device_motion_available = 1

[slam.mapper]
num_keyframes_big_local_bundleadjust = 18
keyframe_culling_threshold = 200
should_run_big_local_bundleadjustment = 1
should_run_global_bundleadjustment = 0
force_big_local_bundleadjust_threshold = 120
max_size = 140000

[slam.mapper.tracker_mode]
max_size = 150000
)conf"},
    {"Orbweave_iPod4", R"conf(# iPod Touch

[vision]
camera_parameters = 1.22436548405348;0;1.33333333333333;0.523580400934383;0.509627822043084

[slam]
max_fps = 15
scan_for_planar_objects_skip_frame = 1
high_foreground_priority = 0
continuous_autofocus = 0
resolution = 352x288
planar_tracking_strategy = onekeyframe
device_motion_available = 1

[slam.tracker]
max_track_total = 50
max_track_per_scale = 20
min_search_scale = 0
min_final_pose_update_iterations = 10

[slam.mapper]
force_big_local_bundleadjust_threshold = 40

[blockhaven]
device_supported = 1
max_world_triangles = 175000
)conf"},
    {"Orbweave_iPod5", R"conf(# iPod 5

[orbweave]
device_supported = 1

[vision]
camera_parameters = 0.94472;0;1.3333;0.5;0.5

[slam.tracker]
min_final_pose_update_iterations = 16

[slam]
continuous_autofocus = 1
high_foreground_priority = 1
planar_tracking_strategy = continuous
resolution = medium
merge_points = 0
device_motion_available = 1

[slam.mapper]
num_keyframes_big_local_bundleadjust = 18
keyframe_culling_threshold = 200
should_run_big_local_bundleadjustment = 1
should_run_global_bundleadjustment = 0
force_big_local_bundleadjust_threshold = 120
max_size = 50000

[slam.mapper.tracker_mode]
max_size = 70000
)conf"},
    {"Orbweave_LG-P990", R"conf(# LG P990

[vision]
camera_parameters = 1.35522;0;0.75264;0.489908;0.503319
)conf"},
    {"Orbweave_SDK_iPad2", R"conf([slam.mapper]
keyframe_culling_threshold = 200
force_big_local_bundleadjust_threshold = 200
)conf"},
    {"Orbweave_SDK_iPhone4,1", R"conf([slam.mapper]
keyframe_culling_threshold = 150
force_big_local_bundleadjust_threshold = 150
)conf"},
};

}  // namespace slam
