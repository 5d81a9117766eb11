#include "gui/thumbnails.hpp"

#include <QMetaObject>
#include <system_error>

#include "core/foundation/bytes.hpp"
#include "core/foundation/file_io.hpp"
#include "core/media/image.hpp"
#include "core/registry/registry.hpp"

namespace lumitra::gui {

namespace fs = std::filesystem;

namespace {

// What the list keeps in memory of each picture: enough for a row on a high-density screen.
constexpr int kListSide = 112;
// Pictures kept in memory at most (about 40 KB each); the files stay on disk.
constexpr int kMaxInMemory = 600;

QImage to_qimage(const RgbImage& image) {
  return QImage(image.pixels.data(), image.width, image.height, image.width * 3,
                QImage::Format_RGB888)
      .copy();
}

QImage for_list(const QImage& image) {
  if (image.isNull() || (image.width() <= kListSide && image.height() <= kListSide)) return image;
  return image.scaled(kListSide, kListSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

}  // namespace

ThumbnailCache::ThumbnailCache(fs::path folder, QObject* parent)
    : QObject(parent), folder_(std::move(folder)), worker_([this] { work(); }) {}

ThumbnailCache::~ThumbnailCache() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    waiting_.clear();
  }
  wake_.notify_all();
  worker_.join();
}

fs::path ThumbnailCache::file_for(const QString& twin_id) const {
  // Only a well-formed Twin ID names a file: anything else could reach outside the folder.
  const std::string id = twin_id.toStdString();
  if (!is_twin_id_text(id)) return {};
  return folder_ / (id + ".jpg");
}

QImage ThumbnailCache::get(const QString& twin_id, const QString& twin_path,
                           const QString& media_type, State* state) {
  const auto say = [&](State s) {
    if (state) *state = s;
  };
  if (auto it = images_.constFind(twin_id); it != images_.constEnd()) {
    say(State::Ready);
    return *it;
  }
  if (media_type == QLatin1String("video") || placeholders_.contains(twin_id)) {
    say(State::Placeholder);
    return {};
  }
  say(State::Waiting);
  if (asked_.contains(twin_id)) return {};
  asked_.insert(twin_id);
  {
    std::lock_guard lock(mutex_);
    waiting_.push_front({twin_id, twin_path});
    if (waiting_.size() > kMaxWaiting) {
      asked_.remove(waiting_.back().twin_id);  // asked again when its row is shown again
      waiting_.pop_back();
    }
  }
  wake_.notify_one();
  return {};
}

void ThumbnailCache::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return waiting_.empty() && !busy_; });
}

void ThumbnailCache::delivered(const QString& twin_id, const QImage& image) {
  asked_.remove(twin_id);
  if (image.isNull()) {
    placeholders_.insert(twin_id);
  } else {
    if (images_.size() >= kMaxInMemory) images_.clear();
    images_.insert(twin_id, for_list(image));
  }
  emit ready(twin_id);
}

void ThumbnailCache::work() {
  for (;;) {
    Request request;
    {
      std::unique_lock lock(mutex_);
      busy_ = false;
      if (waiting_.empty()) idle_.notify_all();
      wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      if (stopping_) return;
      request = std::move(waiting_.front());
      waiting_.pop_front();
      busy_ = true;
    }
    QImage image;
    const fs::path file = file_for(request.twin_id);
    std::error_code ec;
    if (!file.empty() && fs::is_regular_file(file, ec)) {
      image = QImage(QString::fromStdString(file.string()));
    }
    if (image.isNull()) {
      try {
        const RgbImage twin = decode_image(fs::path(request.twin_path.toStdString()));
        const RgbImage small = fit_within(twin, kSide, kSide);
        image = to_qimage(small);
        if (!file.empty()) {
          fs::create_directories(folder_, ec);
          fs::permissions(folder_, fs::perms::owner_all, ec);
          const Bytes jpeg = encode_jpeg(small, 85);
          // Complete or absent, never half-written; one already there is left as it is.
          publish_new_file(file, to_string(jpeg), 0600);
        }
      } catch (const std::exception&) {
        // Missing, unreadable or not a picture: the placeholder stands for it. A thumbnail
        // that cannot be written is shown all the same, and made again next time.
      }
    }
    QMetaObject::invokeMethod(
        this, [this, id = request.twin_id, image] { delivered(id, image); },
        Qt::QueuedConnection);
  }
}

}  // namespace lumitra::gui
