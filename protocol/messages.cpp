/*
 * Maps each Msg value to its fixed log text through a table that is checked when the code is
 * compiled. text() is the only way in, and callers append the variable parts the enum's comments
 * name.
 */
#include "protocol/messages.h"

#include "common/message_table.h"

namespace qvproto {
namespace {

// Several texts end in a space or an opening quote because the caller's text is appended directly.
// RequestTooLong and TicketLength carry the same words but remain separate values.
constexpr qvmsg::Entry<Msg> kTexts[] = {
    {Msg::ParseError, "ALERT:[response] ：JSON解析错误 "},
    {Msg::BadKey, "ALERT:[response] 缺少字段或类型错误 \""},
    {Msg::NoAnswer, "：等待打印机返回信息失败！"},
    {Msg::AnswerCut, "：应答帧不完整，已读取其内容 "},
    {Msg::RequestTooLong, "ALERT:[JSON] length： "},
    {Msg::RequestNotSent, " 超出帧格式上限，请求未发送"},
    {Msg::ConfigAnswer, "ALERT:[query get config]] ：打印机返回信息： "},
    {Msg::ConfigTag, "ALERT:[query get config]] "},
    {Msg::ModelType, "ALERT: 获取设备类型成功！"},
    {Msg::MachineStateAnswer, "ALERT:[get machine state]] ：打印机返回信息： "},
    {Msg::MachineStateTag, "ALERT:[get machine state]] "},
    {Msg::TicketLength, "ALERT:[JSON] length： "},
    {Msg::TicketText, "ALERT:[json] 待发送JSON信息："},
    {Msg::TicketTooLong, "ALERT:[JSON] 任务参数过长，无法发送！"},
    {Msg::CannotOpenDocument, "ALERT:[open print file] 打开待打印文件出错！"},
    {Msg::CannotReadDocument, "ALERT:[read print file] 待打印文件无法读取！"},
    {Msg::DocumentLength, "ALERT:[文件长度] "},
    {Msg::DocumentTooLong, "ALERT:[文件长度] 文件过大，超出帧格式上限，无法发送！"},
    {Msg::DocumentReadFailed, "ALERT:[read print file] 读取待打印文件出错，发送中止！"},
    {Msg::PrintAnswer, "ALERT:[print]] ：打印机返回信息： "},
    {Msg::PrintAccepted, "ALERT: 打印任务发送成功！"},
    {Msg::StateQueryStart, "ALERT: 开始发出状态查询！"},
    {Msg::StateQuerySent, "ALERT: 发出状态查询成功！"},
    {Msg::StateNoAnswer, "ALERT: alert [query task state]] ：等待打印机返回信息失败！"},
    {Msg::StateRefused, "ALERT: 状态查询失败！"},
    {Msg::StateAnswer, "ALERT: 状态查询成功！"},
    {Msg::CancelTag, "ALERT:[cancel]] "},
    {Msg::Cancelled, "ALERT: 打印任务取消成功！"},
};

static_assert(qvmsg::complete(kTexts), "one text for each message, in the order of the enum");

}  // namespace

// The lookup depends on the table following the enum's order; a new message needs both an enum
// value before Count and its entry in the matching place here.
const char* text(Msg msg) { return qvmsg::lookup(kTexts, msg); }

}  // namespace qvproto
