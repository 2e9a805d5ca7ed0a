<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>corvex::TProgramArmFrm</name>
    <message>
        <source>启动烧写</source>
        <extracomment>Toolbar button that starts stand-alone programming</extracomment>
        <translation>Stand-alone</translation>
    </message>
    <message>
        <source>序列号只存储于Flash区域！</source>
        <extracomment>Hint of "Enable S/N function"</extracomment>
        <translation>The serial number is stored in the flash area only!</translation>
    </message>
    <message>
        <source>联机计数：0</source>
        <extracomment>Status bar, on-line counter before the first count</extracomment>
        <translation>On-line count: 0</translation>
    </message>
</context>
<context>
    <name>corvex::TFormOfsAddr</name>
    <message>
        <source>设置BIN文件偏移地址</source>
        <extracomment>Caption of the offset dialog</extracomment>
        <translation>Set BIN File Offset Address</translation>
    </message>
    <message>
        <source>设置BIN文件偏移地址：         </source>
        <extracomment>Label of the offset dialog; the blanks hold its width</extracomment>
        <translation>BIN file offset address:         </translation>
    </message>
</context>
</TS>
