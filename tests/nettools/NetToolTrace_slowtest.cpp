// A trace to a destination that never answers runs all thirty hops, each after its full
// receive time-out (about 90 s).
#include <gtest/gtest.h>

#include "qxvannic/nettools/NetToolThread.h"
#include "support/NetToolResults.h"
#include "support/NetnsScope.h"
#include "support/RouteChain.h"

TEST(TraceSlow, ThirtySilentHops) {
    QX_ENTER_PRIVATE_NETNS();
    RouteChain chain(0);  // the destination is the next hop
    ASSERT_TRUE(chain.ok()) << chain.error();
    ASSERT_TRUE(chain.SilenceDestination());
    nettool_results::Clear();
    int user = 0;
    ASSERT_TRUE(CSingleton<CNetToolThread>::Instance().StartTraceRouteResolve(&user, chain.Destination(),
                                                                             &nettool_results::Record));
    ASSERT_TRUE(nettool_results::PumpUntil(1, 100000));
    const NetToolResult& result = nettool_results::All()[0];
    std::vector<std::wstring> expected = {L"    通过最多 30 个跃点跟踪到 10.77.0.2 的路由："};
    for (int ttl = 1; ttl <= 30; ++ttl) expected.push_back(L"    " + std::to_wstring(ttl) + L" 请求超时");
    expected.push_back(L"    跟踪完成");
    EXPECT_EQ(result.lines, expected);
    EXPECT_EQ(result.code, 0);
}
