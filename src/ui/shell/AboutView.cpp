#include "ui/shell/AboutView.h"

#include "base/Log.h"
#include "core/localization/LocalizationManager.h"
#include "ui/shell/ShellIcons.h"
#include "ui/shell/ShellLabels.h"

#include <QIcon>
#include <QLabel>
#include <QVBoxLayout>

namespace parlen {

AboutView::AboutView(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("aboutView"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(32, 48, 32, 32);
    layout->setSpacing(12);
    auto* icon = new QLabel(this);
    icon->setPixmap(shellIcon(QStringLiteral("parlen")).pixmap(QSize(128, 128), devicePixelRatioF()));
    icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(icon);
    const auto addText = [&](const QString& text, int pixels, QFont::Weight weight) {
        QLabel* label = plainLabel(text, pixels, weight, TextTone::primary, this);
        label->setAlignment(Qt::AlignCenter);
        label->setWordWrap(true);
        layout->addWidget(label);
    };
    addText(QStringLiteral("Parlen"), 24, QFont::Bold);
    addText(L(LocalizedString::version) + QLatin1Char(' ') + FileLogger::versionString(), 12, QFont::Normal);
    addText(L(LocalizedString::aboutDescription), 13, QFont::Normal);
    layout->addStretch(1);
}

} // namespace parlen
