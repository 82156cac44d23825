#include "core/services/ToastManager.h"

#include "core/services/DictationControl.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <functional>

namespace parlen {

namespace {
void onMainThread(std::function<void()> work)
{
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}
} // namespace

void ToastManager::showOfflineModeNotice()
{
    onMainThread([] { DictationControl::shared().showOfflineIndicator(); });
}

void ToastManager::showOnlineModeNotice()
{
    onMainThread([] { DictationControl::shared().showOnlineIndicator(); });
}

} // namespace parlen
