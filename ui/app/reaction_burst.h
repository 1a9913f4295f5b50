// ReactionBurst: the short animation that flies a reaction's emoji out of its chip, lets it hang
// above the chip for a moment and brings it back, with eight small particles around the peak.
// The geometry is plain arithmetic on the progress t (0..1), the box the burst draws in and the
// chip's centre; reactionBurstFrame() gives everything one frame draws, so it can be checked on
// its own. ReactionBurstParticles is the painted layer: it paints the particles and publishes the
// emoji's position, size, scale, rotation and opacity for the glyph that ReactionBurst.qml puts on
// top. The layer takes no pointer input and is hidden from assistive technology.
#pragma once

#include <array>
#include <optional>

#include <QPainterPath>
#include <QPointF>
#include <QSizeF>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <QtQuick/QQuickPaintedItem>

namespace hushwren {

enum class BurstKind { Heart, Laugh, Confetti, Sparkle };

// Hearts beat and their particles rise; laughter shakes; confetti spins; everything else sparkles.
[[nodiscard]] BurstKind burstKindOf(const QString& emoji);

// x clamped to 0..1 (0 for NaN).
[[nodiscard]] double unitInterval(double x);
[[nodiscard]] double easeOutCubic(double x);
[[nodiscard]] double easeInOutCubic(double x);
[[nodiscard]] double easeOutBack(double x);

// The scale of a chip while its burst runs: 1 outside 0 < t < 1, a small swell on the way out and
// a larger one when the emoji lands back.
[[nodiscard]] double badgeScale(double t);

struct BurstParticle {
    QPointF position;
    double size = 0;       // g: the shape's half extent
    int colour = 0;        // index into kBurstColours
    double opacity = 0;
    double rotation = 0;   // radians
};

struct BurstFrame {
    double glyphSize = 0;
    QPointF origin;        // the chip's centre, clamped into the box
    QPointF peak;
    QPointF control;
    QPointF position;      // the emoji's centre
    double scale = 0;
    double rotation = 0;   // radians
    double opacity = 0;
    double returnPhase = 0;
    // Present particles (a particle that has not started or has ended is absent).
    std::array<std::optional<BurstParticle>, 8> particles{};
};

inline constexpr std::array<unsigned, 4> kBurstColours{0xF37021, 0xDE5C13, 0xF5AD6D, 0xFFC871};

// One frame; none when t is not strictly between 0 and 1 or the box is not finite and positive.
[[nodiscard]] std::optional<BurstFrame> reactionBurstFrame(BurstKind kind, double t, QPointF origin, QSizeF box);

// A particle's outline around (0, 0) for its half extent g.
[[nodiscard]] QPainterPath burstParticleShape(BurstKind kind, double g);

class ReactionBurstParticles : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString emoji READ emoji WRITE setEmoji NOTIFY inputChanged)
    Q_PROPERTY(double progress READ progress WRITE setProgress NOTIFY inputChanged)
    Q_PROPERTY(QPointF origin READ origin WRITE setOrigin NOTIFY inputChanged)
    // What the glyph on top draws (active: there is a frame to draw).
    Q_PROPERTY(bool active READ active NOTIFY frameChanged)
    Q_PROPERTY(double glyphSize READ glyphSize NOTIFY frameChanged)
    Q_PROPERTY(QPointF glyphPosition READ glyphPosition NOTIFY frameChanged)
    Q_PROPERTY(double glyphScale READ glyphScale NOTIFY frameChanged)
    Q_PROPERTY(double glyphRotation READ glyphRotation NOTIFY frameChanged)  // degrees
    Q_PROPERTY(double glyphOpacity READ glyphOpacity NOTIFY frameChanged)
    Q_PROPERTY(int paintedParticles READ paintedParticles NOTIFY frameChanged)

public:
    explicit ReactionBurstParticles(QQuickItem* parent = nullptr);

    [[nodiscard]] QString emoji() const { return emoji_; }
    void setEmoji(const QString& emoji);
    [[nodiscard]] double progress() const { return progress_; }
    void setProgress(double progress);
    [[nodiscard]] QPointF origin() const { return origin_; }
    void setOrigin(QPointF origin);

    [[nodiscard]] bool active() const { return frame_.has_value(); }
    [[nodiscard]] double glyphSize() const { return frame_ ? frame_->glyphSize : 0; }
    [[nodiscard]] QPointF glyphPosition() const { return frame_ ? frame_->position : QPointF(); }
    [[nodiscard]] double glyphScale() const { return frame_ ? frame_->scale : 0; }
    [[nodiscard]] double glyphRotation() const;
    [[nodiscard]] double glyphOpacity() const { return frame_ ? frame_->opacity : 0; }
    [[nodiscard]] int paintedParticles() const;

    Q_INVOKABLE static double badgeScaleAt(double t) { return badgeScale(t); }

    void paint(QPainter* painter) override;

Q_SIGNALS:
    void inputChanged();
    void frameChanged();

protected:
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

private:
    void recompute();

    QString emoji_;
    double progress_ = 1;
    QPointF origin_;
    BurstKind kind_ = BurstKind::Sparkle;
    std::optional<BurstFrame> frame_;
};

}  // namespace hushwren
