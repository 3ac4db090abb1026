/*
 * Holds the finder's vote-bin queue, its setup and target list, and the thin public class that
 * forwards to the implementation. The owner's calls change the list under target_mutex, the lock
 * under which a pass also takes its snapshot. A model's index equals its position in the list, so
 * adding and removing must both maintain it. Frames go in through submit and detections come out
 * through take_results, both inherited from the scanner base class.
 */
#include "targets/planar_object_finder.h"

#include <algorithm>
#include <stdexcept>

#include <boost/make_shared.hpp>

#include "targets/planar_object_finder_impl.h"

namespace slam {

// ---------------------------------------------------------------------------
// BinPriorityQueue

void PlanarObjectFinder::BinPriorityQueue::reset(int min_elements, int min_elements_per_target) {
  min_elements_ = min_elements;
  min_elements_per_target_ = min_elements_per_target;
  bins_.clear();
  // Zero lets every non-negative count pass the early test in push until a first trim raises it.
  lowest_ = 0;
  per_target_.clear();
}

// Keeps bins_ sorted by ascending count and per_target_ equal to the number of bins each target
// holds. With both limits at 2, pushing counts 5, 7 and 6 for target 0 gives 5, 6, 7; the trim
// then erases 5 and sets lowest_ to 6, so a further 5 for target 0 is dropped at once.
void PlanarObjectFinder::BinPriorityQueue::push(int target, int scale, int rotation, int count) {
  if (target < 0) return;
  if (per_target_.size() <= static_cast<std::size_t>(target)) per_target_.resize(target + 1, 0);
  if (count < lowest_ && per_target_[target] >= min_elements_per_target_) return;

  // After the bins of equal count already held.
  const auto position = std::upper_bound(bins_.begin(), bins_.end(), count,
                                         [](int c, const Bin& bin) { return c < bin.count; });
  bins_.insert(position, Bin{target, scale, rotation, count});
  ++per_target_[target];

  // Trim once: among the size - min_elements lowest bins, the first whose
  // target holds enough bins.
  const int size = static_cast<int>(bins_.size());
  if (size <= min_elements_) return;
  // The queue can stay above min_elements_ when no candidate's target holds enough bins.
  // Continuing the example, a count of 4 for target 1 is inserted, but that target holds one bin
  // only, so nothing is erased and three bins remain.
  const int candidates = size - min_elements_;
  for (int i = 0; i < candidates; ++i) {
    // Read before the erase, which moves the next bin into slot i.
    const int owner = bins_[i].target;
    if (per_target_[owner] >= min_elements_per_target_) {
      bins_.erase(bins_.begin() + i);
      --per_target_[owner];
      lowest_ = bins_.empty() ? 0 : bins_.front().count;
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// Impl: construction and the target list

PlanarObjectFinder::Impl::Impl()
    : search_pyramid(boost::make_shared<SIFT::Pyramid>()),
      coarse_blur_pass(false),
      pass_detections(0),
      current_pass(-2),
      strategy_index(0),
      num_fast_strategies(1),
      search_corners(800),
      give_up_after_num_passes(8),
      rounds(0) {
  fast_thresholds = global_config.get_int_list("slam.planar_object_finder.fast_thresholds", std::vector<int>());
  if (fast_thresholds.empty()) fast_thresholds = {20, 15, 10};
  search_corners = global_config.get_int("slam.planar_object_finder.search_corners", 800);

  std::vector<std::string> texts =
      global_config.get_string_list("slam.planar_object_finder.search_strategies", std::vector<std::string>());
  // Taken as configured here and clamped once the strategies are loaded: with three of them, 5
  // becomes 3 and 0 becomes 1.
  num_fast_strategies = global_config.get_int("slam.planar_object_finder.num_fast_strategies", 1);
  give_up_after_num_passes = global_config.get_int("slam.planar_object_finder.give_up_after_num_passes", 8);
  // At least one strategy must exist, or the upper bound of the clamp below would be zero.
  if (texts.empty()) texts.push_back(std::string());
  for (const std::string& text : texts) {
    boost::shared_ptr<Config> strategy = boost::make_shared<Config>();
    strategy->load_text(text, std::string());
    strategies.push_back(strategy);
  }
  // The restart rotation divides by it and must name existing strategies.
  num_fast_strategies = std::max(1, std::min(num_fast_strategies, static_cast<int>(strategies.size())));
}

// The join cannot be left to the base class destructor, which runs only after the fields of this
// class are destroyed.
PlanarObjectFinder::Impl::~Impl() {
  // A running pass uses the fields below; it must end first.
  stop_and_join();
}

// Loads without the lock, so a slow stream does not hold up the scanner thread; only the append is
// guarded. Ids are not checked for duplicates: lookups then find the earliest model, while
// remove_target erases them all.
bool PlanarObjectFinder::Impl::add_target(const std::string& target_id, std::istream& model_stream,
                                          std::string& problem) {
  boost::shared_ptr<ImageModel> model = boost::make_shared<ImageModel>(target_id);
  try {
    // The header error must be caught first, as it is a std::exception too. Its text is passed on
    // unchanged, while a ModelFormatError reads "the model file is damaged (model file: ...)".
    model->load(model_stream);
  } catch (const ModelHeaderError& e) {
    problem = e.what();
    return false;
  } catch (const std::exception& e) {
    problem = std::string("the model file is damaged (") + e.what() + ")";
    return false;
  }
  boost::mutex::scoped_lock lock(target_mutex);
  // Set under the same lock as the append, so no other list change can come between them and the
  // index matches the position.
  model->index = static_cast<int>(targets.size());
  targets.push_back(model);
  return true;
}

void PlanarObjectFinder::Impl::set_target_active(const std::string& target_id, bool active) {
  boost::mutex::scoped_lock lock(target_mutex);
  for (const boost::shared_ptr<ImageModel>& target : targets) {
    if (target->target_id == target_id) {
      target->active = active;
      return;
    }
  }
}

bool PlanarObjectFinder::Impl::is_target_active(const std::string& target_id) {
  boost::mutex::scoped_lock lock(target_mutex);
  for (const boost::shared_ptr<ImageModel>& target : targets) {
    if (target->target_id == target_id) return target->active;
  }
  return false;
}

// The result shares ownership of the pyramid, so it outlives the target's removal from the list.
boost::shared_ptr<SIFT::Pyramid> PlanarObjectFinder::Impl::get_target_pyramid(const std::string& target_id) {
  boost::mutex::scoped_lock lock(target_mutex);
  for (const boost::shared_ptr<ImageModel>& target : targets) {
    if (target->target_id == target_id) return target->image;
  }
  throw std::invalid_argument("invalid target_id");
}

// A pass that has already taken its snapshot still holds the removed models; only later snapshots
// lack them.
void PlanarObjectFinder::Impl::remove_target(const std::string& target_id) {
  boost::mutex::scoped_lock lock(target_mutex);
  targets.erase(std::remove_if(targets.begin(), targets.end(),
                               [&](const boost::shared_ptr<ImageModel>& target) {
                                 return target->target_id == target_id;
                               }),
                targets.end());
  // Positions shift after an erase: removing a from a, b, a, c leaves b at 0 and c at 1.
  for (std::size_t i = 0; i < targets.size(); ++i) targets[i]->index = static_cast<int>(i);
}

void PlanarObjectFinder::Impl::remove_all_targets() {
  boost::mutex::scoped_lock lock(target_mutex);
  targets.clear();
}

// Returns by value, with the result made while the lock is still held.
vision::SIFTData PlanarObjectFinder::Impl::get_target_sift_data(int target_index) {
  boost::mutex::scoped_lock lock(target_mutex);
  if (target_index < 0 || static_cast<std::size_t>(target_index) >= targets.size()) {
    throw std::invalid_argument("invalid target index");
  }
  return targets[target_index]->data;
}

// ---------------------------------------------------------------------------
// Facade

PlanarObjectFinder::PlanarObjectFinder() : impl_(boost::make_shared<Impl>()) {}

bool PlanarObjectFinder::add_target(const std::string& target_id, std::istream& model, std::string& problem) {
  return impl_->add_target(target_id, model, problem);
}

void PlanarObjectFinder::activate_target(const std::string& target_id) { impl_->set_target_active(target_id, true); }

void PlanarObjectFinder::deactivate_target(const std::string& target_id) {
  impl_->set_target_active(target_id, false);
}

// Const here covers only the pointer, not the implementation behind it, which is why the call may
// lock the mutex.
bool PlanarObjectFinder::is_target_active(const std::string& target_id) const {
  return impl_->is_target_active(target_id);
}

boost::shared_ptr<SIFT::Pyramid> PlanarObjectFinder::get_target_pyramid(const std::string& target_id) const {
  return impl_->get_target_pyramid(target_id);
}

// Takes the list's lock because a pass reads the step from the scanner thread. A running pass uses
// its own pass_settler, so the change does not reach it.
void PlanarObjectFinder::set_settler(const Settler& settler) {
  boost::mutex::scoped_lock lock(impl_->target_mutex);
  impl_->settler = settler;
}

void PlanarObjectFinder::remove_target(const std::string& target_id) { impl_->remove_target(target_id); }

// Hands the frame over on the caller's thread. Impl::scan, despite the shared name, is the pass
// itself and runs on the scanner thread.
void PlanarObjectFinder::scan(const boost::shared_ptr<SIFT::Pyramid>& frame, const vision::CameraModel& camera_model,
                              bool restart) {
  impl_->submit(frame, camera_model, restart);
}

boost::optional<std::vector<PlanarObjectFinder::Detection> > PlanarObjectFinder::get_detections() {
  return impl_->take_results();
}

void PlanarObjectFinder::abort_scan() { impl_->abort(); }

void PlanarObjectFinder::wait_for_scan() { impl_->wait(); }

// Reads an atomic without the lock, so it can be called during a pass, and the value may change
// right after.
int PlanarObjectFinder::current_pass() const { return impl_->current_pass_value(); }

bool PlanarObjectFinder::is_scanning() const { return impl_->is_busy_scanning(); }

}  // namespace slam
