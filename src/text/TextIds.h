// Ids of the string-table texts and build-time values, named once for the whole
// program. A text's configuration override key is 10000000 + its id.
#pragma once

#include <cstdint>

namespace kx::textid {

// Build-time values.
constexpr uint32_t ProviderName = 102;
// The web addresses are read by LookupText under their own configuration keys rather than 10000000
// + id, and then go through ApplyWebAddressRule.
constexpr uint32_t FirstWebAddress = 103;
constexpr uint32_t SecondWebAddress = 104;
// The reminder value is kept as text and turned into a number by LeadingDecimal, so only its
// leading digits count.
constexpr uint32_t ReminderDays = 105;
constexpr uint32_t CompanionProgram = 106;
// The PIN limits are read through LookupNumber: the table text as a decimal default, then the
// store; an absent or non-numeric text gives 0. PinMaximum has the lower id of the pair.
constexpr uint32_t PinMaximum = 40004;
constexpr uint32_t PinMinimum = 40005;
// These ids sit at the top of the range LoadText accepts: any id above 0xFFFF gives an empty text
// and the tables keep no such entry, so BuildCode 65535 is the largest usable id.
constexpr uint32_t MiddlewareFile = 65531;
constexpr uint32_t BuildCode = 65535;

// Main window, tray and About box.
constexpr uint32_t About = 101;
constexpr uint32_t BalloonSeconds = 200;
constexpr uint32_t ToggleShown = 201;
constexpr uint32_t ToggleHidden = 202;
constexpr uint32_t MenuAbout = 210;
constexpr uint32_t MenuToggle = 211;
constexpr uint32_t MenuRefresh = 212;
constexpr uint32_t MenuExit = 213;
// Within this group, ids below 1000 and the 10001.. series are mixed; groups follow the screens,
// not the numeric ranges.
constexpr uint32_t SelectToken = 10001;
constexpr uint32_t NameColumn = 10002;
constexpr uint32_t CertPage = 10003;
constexpr uint32_t PinPage = 10004;
constexpr uint32_t Manufacturer = 10007;
constexpr uint32_t AboutVersion = 10008;
constexpr uint32_t AboutCopyright = 10009;
constexpr uint32_t InstallWrong = 10011;
constexpr uint32_t Welcome = 10012;
constexpr uint32_t QuitQuestion = 10015;
constexpr uint32_t QuitWarning = 10016;
constexpr uint32_t DevicePage = 10017;
constexpr uint32_t Title = 10019;
constexpr uint32_t ToolTitle = 13200;

// Device information page.
constexpr uint32_t DeviceHeading = 11000;
constexpr uint32_t LabelCaption = 11002;
constexpr uint32_t SerialCaption = 11003;
constexpr uint32_t TypeCaption = 11004;
constexpr uint32_t TotalCaption = 11005;
constexpr uint32_t FreeCaption = 11006;
constexpr uint32_t ManufacturerCaption = 11008;
constexpr uint32_t Modify = 11009;

// Certificate page.
constexpr uint32_t CertTitle = 10000; // the viewer's title
// The page uses the 12000.. series, while CertTitle above takes 10000, next to the main-window
// series.
constexpr uint32_t CertHeading = 12000;
constexpr uint32_t CertTypeColumn = 12002;
constexpr uint32_t CertSubjectColumn = 12003;
constexpr uint32_t CertIssuerColumn = 12004;
constexpr uint32_t CertFromColumn = 12005;
constexpr uint32_t CertToColumn = 12006;
constexpr uint32_t CertImport = 12007;
constexpr uint32_t CertDelete = 12008;
constexpr uint32_t CertView = 12009;
constexpr uint32_t ContainerNameCaption = 12010;
constexpr uint32_t CertDownload = 12011;
// SignCert and ExchangeCert fall inside 12100..12112 of the PKCS #12 import group below; ids are
// unique across the whole program, not per group, and two names with one value would read the same
// text.
constexpr uint32_t SignCert = 12106;
constexpr uint32_t ExchangeCert = 12107;
constexpr uint32_t CertDeleted = 16302;
constexpr uint32_t CertDeleteFailed = 16303;
constexpr uint32_t VerifyPinWrong = 16304;
constexpr uint32_t SelectCert = 16305;
constexpr uint32_t NoCertOnToken = 16312;
constexpr uint32_t GeneralError = 16999;

// Certificate viewer.
constexpr uint32_t ViewerGeneral = 12301;
constexpr uint32_t ViewerDetails = 12302;
constexpr uint32_t ViewerIssuedTo = 12303;
constexpr uint32_t ViewerIssuedBy = 12304;
constexpr uint32_t ViewerValidFrom = 12305;
constexpr uint32_t ViewerValidTo = 12306;
constexpr uint32_t ViewerApplication = 12307;
constexpr uint32_t ViewerContainer = 12308;
constexpr uint32_t ViewerKeyKind = 12309;
constexpr uint32_t ViewerFieldColumn = 12310;
constexpr uint32_t ViewerValueColumn = 12311;
constexpr uint32_t ViewerExport = 12312;
constexpr uint32_t ViewerClose = 12313;
constexpr uint32_t ViewerExported = 12314;
constexpr uint32_t ViewerExportFailed = 12315;
constexpr uint32_t ViewerCritical = 12316;
// A base: the ids from 12320 upward are taken by the fields in their order, so no other name may
// use an id in that run.
constexpr uint32_t ViewerFieldFirst = 12320; // 12320.. in the order of CertViewModel::Field

// PIN page.
constexpr uint32_t PinHeading = 13000;
constexpr uint32_t ConfirmPinCaption = 13005;
constexpr uint32_t PinModify = 13006;
constexpr uint32_t NewPinCaption = 13009;
constexpr uint32_t PageSoftKeyboard = 13012;
constexpr uint32_t OldPinCaption = 13105;
constexpr uint32_t ChangePinGroup = 13106;
constexpr uint32_t ApplicationCaption = 13107;
constexpr uint32_t NewPinMismatch = 13201;
constexpr uint32_t PinEmpty = 13202;
// PinLocked 16509 sits next to the PIN text rule's messages 16501 and 16507 rather than with the
// 162xx results.
constexpr uint32_t PinChanged = 16200;
constexpr uint32_t PinChangeFailed = 16204;
constexpr uint32_t PinLocked = 16509;

// PIN prompt.
constexpr uint32_t VerifyPinCaption = 13100;
constexpr uint32_t VerifyPinLabel = 13101;
constexpr uint32_t PromptSoftKeyboard = 13102;
constexpr uint32_t PromptOk = 13103;
constexpr uint32_t PromptCancel = 13104;
constexpr uint32_t PinTooLong = 14017;
constexpr uint32_t PromptPinEmpty = 14205;

// Balloons and messages.
constexpr uint32_t Inserted = 16000;
constexpr uint32_t Removed = 16001;
constexpr uint32_t ReminderExpiringDays = 16009;
constexpr uint32_t ReminderExpired = 16010;
constexpr uint32_t Reregistered = 16011;
constexpr uint32_t ReminderTotal = 16012;
constexpr uint32_t ReminderExpiring = 16013;
constexpr uint32_t Renamed = 16100;
constexpr uint32_t RenameFailed = 16101;
constexpr uint32_t RenameNotSupported = 16103;
// WrongPin 16102 is listed after 16103; the order of the lines is not the order of the ids.
constexpr uint32_t WrongPin = 16102;
constexpr uint32_t NoDevice = 16313;
constexpr uint32_t PinBadCharacter = 16501;
// A base: event code n maps to 16502 + (n - 4), so code 4 gives 16502 and code 7 gives 16505, just
// below PinBadLength.
constexpr uint32_t BeginSign = 16502; // 16502..16505 for event codes 4..7
// PinBadLength is filled by FormatNumbers with the minimum and then the maximum, so its text needs
// two integer conversions; PinBadCharacter is plain text cut to MessageLimit. Both are overridable
// under 10000000 + id, such as 10016501.
constexpr uint32_t PinBadLength = 16507;

// The set-up check (kxmanager --doctor); {1} and {2} stand for the values.
constexpr uint32_t DoctorTitle = 17000;
// The set-up check texts run without a gap from 17000 to 17026.
constexpr uint32_t DoctorMiddlewareLoaded = 17001;
constexpr uint32_t DoctorMiddlewareNotFound = 17002;
constexpr uint32_t DoctorMiddlewareInstall = 17003;
constexpr uint32_t DoctorMiddlewareNotLoaded = 17004;
constexpr uint32_t DoctorEntriesRequired = 17005;
constexpr uint32_t DoctorEntriesMissing = 17006;
constexpr uint32_t DoctorReaders = 17007;
constexpr uint32_t DoctorReaderPresent = 17008;
constexpr uint32_t DoctorReaderEmpty = 17009;
constexpr uint32_t DoctorNoReader = 17010;
constexpr uint32_t DoctorReadersFailed = 17011;
constexpr uint32_t DoctorDiagnosis = 17012;
constexpr uint32_t DoctorDiagnosisFailed = 17013;
constexpr uint32_t DoctorNoDiagnosis = 17014;
constexpr uint32_t DoctorStoreReadWrite = 17015;
constexpr uint32_t DoctorStoreNotYet = 17016;
constexpr uint32_t DoctorStoreNotOpened = 17017;
constexpr uint32_t DoctorStoreReadOnly = 17018;
constexpr uint32_t DoctorStoreNotCreatable = 17019;
constexpr uint32_t DoctorTrayHost = 17020;
constexpr uint32_t DoctorNoTrayHost = 17021;
constexpr uint32_t DoctorNotifications = 17022;
constexpr uint32_t DoctorNoNotifications = 17023;
constexpr uint32_t DoctorNoSessionBus = 17024;
constexpr uint32_t DoctorAllWell = 17025;
constexpr uint32_t DoctorProblems = 17026;

// PKCS #12 import.
constexpr uint32_t ImportSelectFile = 12100;
constexpr uint32_t ImportPassword = 12101;
constexpr uint32_t ImportOk = 12102;
constexpr uint32_t ImportCancel = 12103;
constexpr uint32_t ImportTitle = 12104;
constexpr uint32_t ImportFileFilter = 12105;
constexpr uint32_t ContainerNameTitle = 12108;
constexpr uint32_t ContainerNameInvalid = 12110;
constexpr uint32_t ContainerExists = 12111;
constexpr uint32_t CustomContainerName = 12112;
// The import results use 16300 and 16306..16321, the same 163xx range as the certificate page
// messages.
constexpr uint32_t ImportSucceeded = 16300;
constexpr uint32_t PfxOpenFailed = 16306;
constexpr uint32_t PfxSizeFailed = 16307;
constexpr uint32_t PfxReadFailed = 16308;
constexpr uint32_t PfxParseFailed = 16309;
constexpr uint32_t PfxWrongPassword = 16310;
constexpr uint32_t PfxNoFile = 16311;
constexpr uint32_t PfxTooLarge = 16320;
constexpr uint32_t PfxPasswordTooLong = 16321;

} // namespace kx::textid
