#include "base/Registry.h"

#include <gtest/gtest.h>

using namespace parlen;

namespace {
struct Service {
    virtual ~Service() = default;
    virtual int value() const = 0;
    struct Null;
    using DefaultImplementation = Null;
};
struct Service::Null : Service {
    int value() const override { return 0; }
};
struct Fake : Service {
    int value() const override { return 42; }
};
} // namespace

TEST(Registry, MakesTheDefaultAndRestoresItAfterAFake)
{
    EXPECT_EQ(Registry<Service>::get().value(), 0);
    Service* original = &Registry<Service>::get();
    {
        Fake fake;
        ScopedInstall<Service> install(fake);
        EXPECT_EQ(Registry<Service>::get().value(), 42);
    }
    EXPECT_EQ(&Registry<Service>::get(), original);
}

TEST(Registry, FactoryIsUsedAfterReset)
{
    Registry<Service>::setFactory([] { return std::make_unique<Fake>(); });
    Registry<Service>::reset();
    EXPECT_EQ(Registry<Service>::get().value(), 42);
    Registry<Service>::setFactory(nullptr);
    Registry<Service>::reset();
    EXPECT_EQ(Registry<Service>::get().value(), 0);
}
