/*
 * Checks how the real handler chain routes MQTT topics: which handler claims each topic, the order
 * in which filters are reported, how setNext links and unlinks handlers, and that the head keeps
 * the rest of the chain alive. The suite seeds two sensors once. Each test then opens its own
 * connection and persistence thread, and TearDown stops and joins that thread. links() builds the
 * chain over this test's connection, thread, recording session and temporary base directory.
 * link_chain joins those links and returns the head that the tests call.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "handler_test_support.h"
#include "handlers/handler_chain.h"
#include "handlers/uC1Handler.h"
#include "handlers/uD1Handler.h"
#include "handlers/uH1Handler.h"
#include "persistence/uThPersDadosBrutos.h"

namespace dadosbrutos {
namespace {

using testing::passing_link;
using testing::pg_server;
using testing::recording_session;
using Topics = std::vector<std::string>;

class HandlerChainTest : public ::testing::Test {
protected:
    // Runs once per suite, not per test: the database is reset and sensors M0012 and S1234 are
    // inserted, and every test in the suite shares them.
    static void SetUpTestSuite() {
        pg_server& pg = pg_server::shared();
        pg.reset_database();
        pg.exec("insert into tsensor (tsensor_id) values ('M0012'), ('S1234')");
    }
    void SetUp() override {
        db_ = std::make_unique<platform::pg_connection>(testing::params_of(pg_server::shared()));
        thread_ = std::make_unique<TThPersDadosBrutos>(testing::params_of(pg_server::shared()), session_);
    }
    // Terminate only asks the thread to stop and WaitFor joins it. Calling both means the thread
    // has ended before the fixture's members are destroyed.
    void TearDown() override {
        thread_->Terminate();
        thread_->WaitFor();
    }
    // The handlers in chain order, not yet linked. link_chain joins them and returns the head.
    std::vector<chain_link> links() { return make_chain_links(db_.get(), thread_.get(), session_, base_.path()); }

    testing::temp_dir base_;
    recording_session session_;
    std::unique_ptr<platform::pg_connection> db_;
    std::unique_ptr<TThPersDadosBrutos> thread_;
};

// One routing case: the topic sent and the name of the handler expected to claim it.
struct ChainCase {
    std::string_view topic;
    std::string_view claimedBy;  // "" = nobody
};

class HandlerChainOrder : public HandlerChainTest, public ::testing::WithParamInterface<ChainCase> {};

// A recording link in front of every handler and one at the end: the claimant is the handler behind the last
// link that the message reached, and every link sees topic and payload unchanged.
TEST_P(HandlerChainOrder, FirstMatchingHandlerClaims) {
    const ChainCase& c = GetParam();
    // The order of this vector decides the order of the chain. Reading the filters back in the
    // topics test shows it: the hardware H1 handler first, then DADOS, DADOSPLUS, H1, C1, D1,
    // HORIMETRO, the alarm handler and the persistence switch.
    const auto handlers = links();
    std::vector<std::shared_ptr<passing_link>> probes;
    std::vector<chain_link> links;
    // Puts a probe named after each handler directly in front of it. A probe that saw the message
    // proves the message reached the handler behind it.
    for (const auto& h : handlers) {
        probes.push_back(std::make_shared<passing_link>(std::string(h.name)));
        links.push_back({"probe", probes.back()});
        links.push_back(h);
    }
    // The end probe has an empty name, so a message that falls through the whole chain leaves
    // claimedBy empty, which matches the cases with "".
    probes.push_back(std::make_shared<passing_link>(""));
    links.push_back({"end", probes.back()});
    const auto head = link_chain(links);

    const std::string payload = "1";
    // The head returns true only when some handler claims the message. The end probe has no
    // successor, so an unclaimed message returns false all the way back.
    EXPECT_EQ(head->handle(c.topic, payload), !c.claimedBy.empty());

    std::string claimedBy;
    // Walks the probes in chain order until the first one the message did not reach. The last
    // probe reached names the claimant. Example: /IoT/M0012/H1 passes the probes of the hardware
    // H1, DADOS and DADOSPLUS handlers and then H1's probe. The hardware handler passes H1
    // messages on and TH1Handler claims it, so claimedBy is TH1Handler.
    for (const auto& p : probes) {
        if (p->seen().empty()) break;
        // Every reached probe saw the message exactly once and unchanged, so no handler before it
        // rewrote the topic or the payload.
        ASSERT_EQ(p->seen().size(), 1u);
        EXPECT_EQ(p->seen()[0].first, c.topic);
        EXPECT_EQ(p->seen()[0].second, payload);
        claimedBy = p->name();
    }
    EXPECT_EQ(claimedBy, c.claimedBy);
}

// Most handlers need their exact kind after the sensor id, so lower-case h1, ALARMES and the bare
// ISALIVE fall through. The switch also claims longer kinds such as PERSISTIRDADOSBRUTOSX. A topic
// that ends in /C1 or /DADOS still goes to that earlier handler. The reload topic must be exact.
INSTANTIATE_TEST_SUITE_P(Catalogue, HandlerChainOrder,
                         ::testing::Values(ChainCase{"/IoT/M0012/DADOS", "TDadosBrutosHandler"},
                                           ChainCase{"/IoT/M0012/DADOSPLUS", "TDadosPlusHandler"},
                                           ChainCase{"/IoT/M0012/H1", "TH1Handler"},
                                           ChainCase{"/IoT/AB1/H1", ""},  // a three-character id
                                           ChainCase{"/IoT/M0012/h1", ""},
                                           ChainCase{"/IoT/AB1/C1", "TC1Handler"},
                                           ChainCase{"/IoT/M0012/D1", "TD1Handler"},
                                           ChainCase{"/IoT/M0012/HORIMETRO", "THorimetroHandler"},
                                           ChainCase{"/IoT/M0012/ALARME", "TAlarmeHandler"},
                                           ChainCase{"/IoT/M0012/MENSAGEM", "TAlarmeHandler"},
                                           ChainCase{"/IoT/M0012/alarme", ""},
                                           ChainCase{"/IoT/M0012/ALARMES", ""},
                                           ChainCase{"/IoT/M0012/PERSISTIRDADOSBRUTOS", "TPersDadosBrutosHandler"},
                                           ChainCase{"/IoT/M0012/PERSISTIRDADOSBRUTOSX", "TPersDadosBrutosHandler"},
                                           // Both C1 and the switch match: the earlier link wins.
                                           ChainCase{"/IoT/M0012/PERSISTIRDADOSBRUTOS/C1", "TC1Handler"},
                                           ChainCase{"/IoT/M0012/PERSISTIRDADOSBRUTOS/DADOS", "TDadosBrutosHandler"},
                                           ChainCase{"/IoT/AB1/PERSISTIRDADOSBRUTOS", ""},
                                           ChainCase{"/IoT/DADOSBRUTOS/ISALIVE", ""},
                                           ChainCase{"/IoT/DADOSBRUTOS/RELOAD_IGNORE_LIST", "TH1HardwareHandler"},
                                           ChainCase{"/IoT/DADOSBRUTOS/RELOAD_IGNORE_LIST/x", ""},
                                           ChainCase{"", ""}));

// A lone handler reports only its own filters. The head reports every link's filters, deepest link
// first. That is why /IoT/+/H1 appears twice: once for TH1Handler and once, followed by the reload
// topic, for the first link.
TEST_F(HandlerChainTest, TopicsOfOneHandlerAndOfTheChain) {
    TC1Handler single(nullptr, thread_.get(), {"/IoT/+/C1"});
    EXPECT_EQ(single.getTopicsArray(), Topics{"/IoT/+/C1"});

    const auto head = link_chain(links());
    // Depth first: the last link's filters come first.
    EXPECT_EQ(head->getTopicsArray(),
              (Topics{"/IoT/+/PERSISTIRDADOSBRUTOS", "/IoT/+/ALARME", "/IoT/+/HORIMETRO", "/IoT/+/D1", "/IoT/+/C1",
                      "/IoT/+/H1", "/IoT/+/DADOSPLUS", "/IoT/+/DADOS", "/IoT/+/H1",
                      "/IoT/DADOSBRUTOS/RELOAD_IGNORE_LIST"}));
}

// setNext returns its argument, so calls can be chained. setNext(nullptr) returns the handler
// itself and cuts off every link after it.
TEST_F(HandlerChainTest, SetNextReturnsTheSuccessorOrItself) {
    auto c1 = std::make_shared<TC1Handler>(nullptr, thread_.get(), Topics{"/IoT/+/C1"});
    auto d1 = std::make_shared<TD1Handler>(nullptr, thread_.get(), Topics{"/IoT/+/D1"});
    auto h1 = std::make_shared<TH1Handler>(nullptr, thread_.get(), Topics{"/IoT/+/H1"});

    // first.setNext(second).setNext(third) links three in one expression.
    EXPECT_EQ(c1->setNext(d1)->setNext(h1), h1);
    // c1's topics now include those of its successors, again with the deepest link first.
    EXPECT_EQ(c1->getTopicsArray(), (Topics{"/IoT/+/H1", "/IoT/+/D1", "/IoT/+/C1"}));

    EXPECT_EQ(c1->setNext(nullptr), c1);
    EXPECT_EQ(c1->getTopicsArray(), Topics{"/IoT/+/C1"});
    // With its successor cut off, c1 passes the D1 topic to nobody and reports false.
    EXPECT_FALSE(c1->handle("/IoT/M0012/D1", "7"));  // no successor any more
}

// The vector's copies are cleared first, so afterwards the links are held only by the chain
// itself. The last link stays alive while the head does, and releasing the head frees every link.
TEST_F(HandlerChainTest, ReleasingTheHeadReleasesTheChain) {
    auto chain = links();
    std::weak_ptr<IMQTTReqHandler> first = chain.front().handler;
    std::weak_ptr<IMQTTReqHandler> last = chain.back().handler;
    auto head = link_chain(chain);
    chain.clear();
    EXPECT_FALSE(last.expired());
    head.reset();
    EXPECT_TRUE(first.expired());
    EXPECT_TRUE(last.expired());
}

}  // namespace
}  // namespace dadosbrutos
