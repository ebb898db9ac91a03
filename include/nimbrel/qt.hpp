#pragma once

// The Qt adapter (Qt 6; it uses nothing newer than Qt 5.10): runs the library's main-thread
// steps on a QObject's thread, through that thread's event loop, with a queued call. Header-only
// and not part of the library: a Qt application includes it and links nimbrel and Qt Core.
//
//     QGuiApplication app(argc, argv);
//     nimbrel::HostDescription host;
//     host.osName = "Linux";
//     nimbrel::qt::describeHost(std::move(host), &app);   // callbacks on the GUI thread
//     nimbrel::NimbrelSDK::shared().onDeepLink([&](const nimbrel::DeepLinkData& link) { ... });
//     nimbrel::NimbrelSDK::shared().configure("YOUR_API_KEY");
//     return app.exec();

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QObject>
#include <QStandardPaths>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "nimbrel/nimbrel.hpp"

namespace nimbrel::qt {

/// A dispatcher for HostDescription::mainThreadDispatcher that queues each step to `context`'s
/// thread: the steps run there from its event loop, one at a time, in the order they were
/// posted. Callable from any thread; it never blocks on the steps. A step that throws is caught
/// and dropped, so that no exception reaches Qt's event loop. Once `context` is destroyed, steps
/// are dropped (the library still records a link's open without its callback), so a context
/// may go away before the library does.
inline std::function<void(std::function<void()>)> dispatcher(QObject* context) {
    struct Target {
        std::mutex mutex;
        QObject* object = nullptr;
    };
    auto target = std::make_shared<Target>();
    target->object = context;
    if (context != nullptr) {
        // A direct connection: it runs in ~QObject, before the object's queued calls are
        // discarded, so a post either lands in time to be discarded with them or sees null.
        QObject::connect(context, &QObject::destroyed, [target] {
            std::lock_guard<std::mutex> lock(target->mutex);
            target->object = nullptr;
        });
    }
    return [target](std::function<void()> step) {
        std::lock_guard<std::mutex> lock(target->mutex);
        if (target->object == nullptr) {
            return;
        }
        QMetaObject::invokeMethod(
            target->object,
            [step = std::move(step)] {
                try {
                    step();
                } catch (...) {
                }
            },
            Qt::QueuedConnection);
    };
}

/// The application's own store: "nimbrel.sqlite" in QStandardPaths::AppDataLocation, which Qt
/// names after QCoreApplication's organization and application names (set them first). Empty
/// when Qt knows no such folder.
inline std::string defaultStorePath() {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (folder.isEmpty()) {
        return {};
    }
    return QDir(folder).filePath(QStringLiteral("nimbrel.sqlite")).toStdString();
}

/// nimbrel::describeHost() with the steps on `context`'s thread (usually the application object,
/// for the GUI thread) and, when `host` names no store, the application's own store
/// (defaultStorePath(); its folder is created). Returns what describeHost() returns.
inline bool describeHost(HostDescription host, QObject* context) {
    host.mainThreadDispatcher = dispatcher(context);
    if (host.storePath.empty()) {
        host.storePath = defaultStorePath();
        if (!host.storePath.empty()) {
            QDir().mkpath(QFileInfo(QString::fromStdString(host.storePath)).absolutePath());
        }
    }
    return nimbrel::describeHost(std::move(host));
}

/// NimbrelSDK::handleURL() for a QUrl (from QDesktopServices::setUrlHandler, a QFileOpenEvent,
/// the command line), in its encoded form.
inline bool handleURL(const QUrl& url) {
    return NimbrelSDK::shared().handleURL(url.toEncoded().toStdString());
}

}  // namespace nimbrel::qt
