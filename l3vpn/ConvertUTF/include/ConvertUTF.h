/*
 * Conversions between UTF-8, UTF-16 and UTF-32 under the well-formedness
 * rules of the Unicode Standard, with partial UTF-8 input and replacement of
 * maximal ill-formed subparts.
 *
 * Every conversion takes the source position and end and the target position
 * and end, advances both past what it converted and returns a result. UTF-16
 * and UTF-32 units are in host byte order.
 */
#ifndef TERVOX_CONVERT_UTF_H
#define TERVOX_CONVERT_UTF_H

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned int UTF32;
typedef unsigned short UTF16;
typedef unsigned char UTF8;
typedef unsigned char Boolean;

#define UNI_REPLACEMENT_CHAR (UTF32)0x0000FFFD
#define UNI_MAX_BMP (UTF32)0x0000FFFF
#define UNI_MAX_UTF16 (UTF32)0x0010FFFF
#define UNI_MAX_UTF32 (UTF32)0x7FFFFFFF
#define UNI_MAX_LEGAL_UTF32 (UTF32)0x0010FFFF

/* The longest UTF-8 sequence that the lead-byte table announces. */
#define UNI_MAX_UTF8_BYTES_PER_CODE_POINT 4

typedef enum {
    conversionOK = 0,    /* conversion complete */
    sourceExhausted = 1, /* a sequence is cut off at the end of the source */
    targetExhausted = 2, /* no room for the next character; source stays before it */
    sourceIllegal = 3    /* ill-formed source */
} ConversionResult;

typedef enum { strictConversion = 0, lenientConversion = 1 } ConversionFlags;

ConversionResult ConvertUTF8toUTF16(const UTF8** sourceStart, const UTF8* sourceEnd,
                                    UTF16** targetStart, UTF16* targetEnd, ConversionFlags flags);

/* Lenient mode replaces each maximal ill-formed subpart, and a sequence cut off
 * at the end, by U+FFFD and goes on (result 3). */
ConversionResult ConvertUTF8toUTF32(const UTF8** sourceStart, const UTF8* sourceEnd,
                                    UTF32** targetStart, UTF32* targetEnd, ConversionFlags flags);

/* As ConvertUTF8toUTF32, but a sequence cut off by the source end stops the
 * conversion with 1 in either mode: more input may follow. */
ConversionResult ConvertUTF8toUTF32Partial(const UTF8** sourceStart, const UTF8* sourceEnd,
                                           UTF32** targetStart, UTF32* targetEnd,
                                           ConversionFlags flags);

ConversionResult ConvertUTF16toUTF8(const UTF16** sourceStart, const UTF16* sourceEnd,
                                    UTF8** targetStart, UTF8* targetEnd, ConversionFlags flags);

ConversionResult ConvertUTF32toUTF8(const UTF32** sourceStart, const UTF32* sourceEnd,
                                    UTF8** targetStart, UTF8* targetEnd, ConversionFlags flags);

ConversionResult ConvertUTF16toUTF32(const UTF16** sourceStart, const UTF16* sourceEnd,
                                     UTF32** targetStart, UTF32* targetEnd, ConversionFlags flags);

ConversionResult ConvertUTF32toUTF16(const UTF32** sourceStart, const UTF32* sourceEnd,
                                     UTF16** targetStart, UTF16* targetEnd, ConversionFlags flags);

/* 1 when the sequence at `source` is complete and well-formed. */
Boolean isLegalUTF8Sequence(const UTF8* source, const UTF8* sourceEnd);

/* 1 when the whole text is well-formed; otherwise 0 with *source at the first
 * bad sequence. */
Boolean isLegalUTF8String(const UTF8** source, const UTF8* sourceEnd);

/* The sequence length (1 to 6) that a lead byte announces. */
unsigned getNumBytesForUTF8(UTF8 firstByte);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif /* TERVOX_CONVERT_UTF_H */
