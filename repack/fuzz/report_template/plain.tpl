{{! Plain-text repack report, English. Expanded with whitespace stripped:
    line breaks are written as BI_NEWLINE. }}
This message was repacked by the mail filter.{{BI_NEWLINE}}
{{#S_REASON_THREAT}}Reason: a threat was found in it.{{BI_NEWLINE}}{{/S_REASON_THREAT}}
{{#S_REASON_URL}}Reason: it links to a web site of a blocked category.{{BI_NEWLINE}}{{/S_REASON_URL}}
{{#S_REASON_SPAM}}Reason: it looks like spam.{{BI_NEWLINE}}{{/S_REASON_SPAM}}
{{#S_REASON_CUSTOM}}Reason: a filtering rule asked for it.{{BI_NEWLINE}}{{/S_REASON_CUSTOM}}
{{#S_CUSTOM_REPACK_STRING}}{{CUSTOM_REPACK_STRING}}{{BI_NEWLINE}}{{/S_CUSTOM_REPACK_STRING}}
{{#S_REPACKED_PARTS}}These attachments were moved into the attached archive quarantine.zip:{{BI_NEWLINE}}
{{#S_REPACKED_PART}}- {{PART_NAME}}{{#S_PART_REPLACED}} (a cleaned copy stays in the message){{/S_PART_REPLACED}}{{BI_NEWLINE}}{{/S_REPACKED_PART}}
{{/S_REPACKED_PARTS}}
{{#S_REPACKED_WHOLE}}The original message was moved into the attached archive quarantine.zip as original_message.eml.{{BI_NEWLINE}}{{/S_REPACKED_WHOLE}}
{{#S_PASSWORD_PROTECTED_ARCHIVE}}The archive is protected by a password; ask your administrator for it.{{BI_NEWLINE}}{{/S_PASSWORD_PROTECTED_ARCHIVE}}
{{#S_PLAIN_ARCHIVE}}The archive has no password. Open it only if you trust the sender.{{BI_NEWLINE}}{{/S_PLAIN_ARCHIVE}}
{{#S_QUARANTINE_ID}}Quarantine id: {{QUARANTINE_ID}}{{BI_NEWLINE}}{{/S_QUARANTINE_ID}}
{{#S_CONTACTS}}Contact: {{CONTACTS}}{{BI_NEWLINE}}{{/S_CONTACTS}}
{{BI_NEWLINE}}
