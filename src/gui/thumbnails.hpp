#pragma once
// Small pictures of Twins for the lists. Each is made once from the Twin file, kept as a JPEG
// in the data directory's "thumbnails" folder, and read from there afterwards. Making and
// reading happen on one worker thread, most recently asked first, so that scrolling through a
// long list never waits for a picture: a row shows a placeholder until its picture is ready.
// Videos and Twin files that are missing or cannot be decoded get the placeholder for good.

#include <QHash>
#include <QImage>
#include <QObject>
#include <QSet>
#include <QString>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

namespace lumitra::gui {

class ThumbnailCache final : public QObject {
  Q_OBJECT
 public:
  // Longer side of a kept thumbnail, in pixels.
  static constexpr int kSide = 256;
  // Requests waiting at most; older ones are forgotten (asked again when their row returns).
  static constexpr std::size_t kMaxWaiting = 48;

  // `folder` is created (owner-only) when the first thumbnail is written.
  explicit ThumbnailCache(std::filesystem::path folder, QObject* parent = nullptr);
  // Stops the worker after the picture it is making, and waits for it.
  ~ThumbnailCache() override;

  enum class State { Ready, Waiting, Placeholder };
  // Main thread. The picture of a Twin when it is at hand (state Ready). Otherwise asks the
  // worker for it, once, and returns a null image: Waiting until `ready` is emitted, or
  // Placeholder when there will never be one (a video, a missing or undecodable file).
  QImage get(const QString& twin_id, const QString& twin_path, const QString& media_type,
             State* state = nullptr);
  // The file a Twin's thumbnail is kept in; empty for an ID that cannot name a file.
  std::filesystem::path file_for(const QString& twin_id) const;
  // Blocks until nothing is waiting or being made (tests, benchmarks).
  void wait_idle();

 signals:
  // Main thread: the picture of `twin_id` was made (or is known to be a placeholder).
  void ready(const QString& twin_id);

 private:
  struct Request {
    QString twin_id;
    QString twin_path;
  };
  void work();
  void delivered(const QString& twin_id, const QImage& image);

  const std::filesystem::path folder_;
  // Main thread only.
  QHash<QString, QImage> images_;
  QSet<QString> asked_;
  QSet<QString> placeholders_;
  // Shared with the worker.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Request> waiting_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread worker_;  // last: started when everything above exists
};

}  // namespace lumitra::gui
