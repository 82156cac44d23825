#include "ui/feedback/SymbolIcons.h"

#include <QFile>
#include <QHash>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <cmath>
#include <memory>

static void initIconResources()
{
    Q_INIT_RESOURCE(icons);
}

namespace parlen {

namespace {

QString pathOf(const QString& name)
{
    return QStringLiteral(":/icons/symbols/%1.svg").arg(name);
}

bool keepsOwnColours(const QString& name)
{
    return name == QLatin1String("party.popper");
}

QSvgRenderer* renderer(const QString& name)
{
    static bool initialised = false;
    if (!initialised) {
        initIconResources();
        initialised = true;
    }
    static QHash<QString, std::shared_ptr<QSvgRenderer>> cache;
    auto found = cache.constFind(name);
    if (found != cache.constEnd())
        return found->get();
    std::shared_ptr<QSvgRenderer> made;
    if (QFile::exists(pathOf(name))) {
        made = std::make_shared<QSvgRenderer>(pathOf(name));
        if (!made->isValid())
            made.reset();
    }
    cache.insert(name, made);
    return made.get();
}

} // namespace

bool hasSymbol(const QString& name)
{
    return renderer(name) != nullptr;
}

QPixmap symbolPixmap(const QString& name, int pixelSize, const QColor& color, qreal devicePixelRatio)
{
    QSvgRenderer* svg = renderer(name);
    if (!svg || pixelSize <= 0)
        return {};
    const int side = int(std::ceil(pixelSize * devicePixelRatio));
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        svg->render(&p, QRectF(0, 0, side, side));
        if (!keepsOwnColours(name)) {
            p.setCompositionMode(QPainter::CompositionMode_SourceIn);
            p.fillRect(image.rect(), color);
        }
    }
    QPixmap pixmap = QPixmap::fromImage(image);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    return pixmap;
}

void paintSymbol(QPainter& painter, const QRectF& target, const QString& name, const QColor& color)
{
    const qreal side = std::min(target.width(), target.height());
    const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const QPixmap pixmap = symbolPixmap(name, int(std::lround(side)), color, dpr);
    if (pixmap.isNull())
        return;
    const QSizeF size = pixmap.deviceIndependentSize();
    painter.drawPixmap(QPointF(target.center().x() - size.width() / 2, target.center().y() - size.height() / 2), pixmap);
}

} // namespace parlen
